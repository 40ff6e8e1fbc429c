// What port discovery asks of the main dialog. All of it may be called from the
// user-interface thread and from the Bluetooth check worker.
#pragma once

#include <string>

class IPortEventSink {
public:
    virtual void OnPortConnected(int port) = 0;
    virtual void OnPortDisconnected(int port) = 0;
    virtual void AppendLog(const std::string& text) = 0;
    virtual void SetJobTimer(int timerId, int intervalMs, int jobKind, bool start) = 0;
    // The wait cursor while the start-up connection runs.
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;

protected:
    ~IPortEventSink() = default;
};
