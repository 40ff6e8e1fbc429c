// CComThread: the receive thread. It waits on every open port at once (where the transport
// can), then feeds what each readable port has received (a bounded share per sweep, so a
// port that keeps sending cannot starve the others) into its receive state machine. Where
// the transport cannot wait on several ports, it sweeps them in increasing order with the
// 10 ms read limit and sleeps 1 ms. It runs until g_commThreadRun is 0, which it also
// checks between reads.
#pragma once

#include <thread>

class CDeviceComm;

class CComThread {
public:
    explicit CComThread(CDeviceComm* device) : device(device) {}
    ~CComThread();
    CComThread(const CComThread&) = delete;
    CComThread& operator=(const CComThread&) = delete;

    // Starts the loop; throws std::system_error when no thread can be had.
    void Start();
    // Waits for the loop to end (after g_commThreadRun became 0).
    void Join();
    // The receive loop; returns the exit code 0.
    int Run();

    // The underlying thread, for measurements (CPU time of the receive loop).
    std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

    CDeviceComm* device;
    // The longest wait for input before the thread looks at the open ports again (a port
    // opened or closed, or the stop, wakes it at once).
    static constexpr int kInputWaitMs = 500;

private:
    std::thread thread_;
};
