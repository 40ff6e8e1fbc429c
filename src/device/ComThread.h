// CComThread: the receive thread. It waits on every open port at once (where the transport
// can), then feeds what each readable port has received (a bounded share per sweep, so a
// port that keeps sending cannot starve the others) into its receive state machine. A port
// whose block arrives a few bytes at a time is left to gather input for a few milliseconds
// before it is read again (never past the time its block's last byte can arrive at line
// rate), so a byte-at-a-time line costs one wake-up per few dozen bytes, not per byte. Where
// the transport cannot wait on several ports, it sweeps them in increasing order with the
// 10 ms read limit and sleeps 1 ms. It runs until g_commThreadRun is 0, which it also
// checks between reads.
#pragma once

#include <cstdint>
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
    // A port whose block body is still arriving, of which a sweep found fewer than
    // kGatherBelow bytes waiting, is not read again for up to kGatherMs (about 46 bytes at
    // 115200 baud); the wait ends earlier when the block's remaining bytes could all have
    // arrived at line rate, so the block's end is seen as soon as before. A sweep that finds
    // more (a line that delivers in packets, a pseudo-terminal without pacing) is no trickle:
    // the port is read again at once. A settle ask of the command side reads the port at once.
    static constexpr int kGatherMs = 4;
    static constexpr int32_t kGatherBelow = 256;
    // How long a port is left to gather: 0, or whole milliseconds up to kGatherMs, from the
    // receive state after a sweep that took `taken` bytes of its block. Receive thread only.
    static int GatherMs(int port, int32_t taken);

private:
    std::thread thread_;
};
