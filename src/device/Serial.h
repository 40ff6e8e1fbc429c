// CSerial: the serial transport. One object serves every port; handles are kept by the
// callers (g_portHandle). Failures are return values only, and nothing is retried.
#pragma once

#include <cstdint>

class CSerial {
public:
    CSerial() = default;
    // Slot 0. Closes a handle: 1 for -1 (nothing to close, no system call), otherwise
    // nonzero on success.
    virtual int Close(int32_t handle);
    // Slot 1. Opens COM `port` with the collectors' line settings (8N1, no flow control)
    // at `baud`; the configured handle, or -1 when the port does not exist or cannot be
    // opened (another program holding it included).
    virtual int32_t Open(int port, int baud);
    // Slot 2. Drops pending input and output; nonzero on success.
    virtual int Purge(int32_t handle);
    // Slot 3. Writes `count` bytes; the number written, 0 on failure.
    virtual int Write(int32_t handle, const uint8_t* buffer, int count);
    // Slot 4. Returns at once with the bytes already waiting (up to `count`); otherwise
    // waits at most 10 ms for the first one. 0 when nothing arrived or on failure.
    virtual int Read(int32_t handle, uint8_t* buffer, int count);
    // After the five: true when the other end of the line has gone (a USB collector pulled
    // out, a pseudo-terminal closed), so no reply can come any more.
    virtual bool LineDropped(int32_t handle);
    // For the receive thread: waits at most `timeoutMs` until one of the `count` handles
    // has input waiting (or its line has dropped), or WakeInputWait is called, and sets
    // readable[i] for each such handle. False, at once and waiting for nothing, where the
    // transport cannot wait on several handles together: the receive thread then reads
    // each port in turn with Read's 10 ms limit.
    virtual bool WaitForInput(const int32_t* handles, int count, bool* readable, int timeoutMs);
    // Ends a WaitForInput in progress at once (a port was opened or closed, or the receive
    // thread must stop). Safe from any thread.
    virtual void WakeInputWait();
    // Like Read, but never waits: 0 when nothing is waiting.
    virtual int ReadWaiting(int32_t handle, uint8_t* buffer, int count);

    // The handle returned by the most recent Open, -1 when it failed.
    int32_t lastHandle = -1;

    // Not virtual: a transport is never deleted through this type; the test doubles that
    // derive from it are owned as their own type.
    ~CSerial() = default;
};
