// CSerial: the serial transport. One object serves every port; handles are kept by the
// callers (g_portHandle). Failures are return values only, and nothing is retried.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

// Why an Open of a port failed.
enum class OpenFailure : uint8_t {
    None,               // the last open of the port succeeded, or none was made
    NoDevice,           // no device is there (any more) under the port's name
    PermissionDenied,   // the user may not open the device
    InUse,              // another program holds the port
    InUseOrNotAllowed,  // refused without telling which (Windows: access denied)
    NotATerminal,       // the path names something that is no serial device
    IoError,            // the device failed the open
    Other,              // any other reason; `detail` has the system's text
};

struct OpenError {
    OpenError() = default;
    explicit OpenError(OpenFailure why, std::string device = {}) : kind(why), path(std::move(device)) {}
    OpenFailure kind = OpenFailure::None;
    std::string path;    // the device opened (e.g. /dev/ttyUSB0); empty where the port has no path of its own
    int code = 0;        // the system's error number
    std::string detail;  // the system's text, for Other
};

// The cause of an open failure in a few words, for a person: "permission denied",
// "in use by another program", "no such device".
std::string OpenFailureText(const OpenError& error);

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

    // True while `handle` still reaches the device that COM `port` stands for now: false
    // when the number has been given to another device since the handle was opened (a
    // collector re-plugged, a map entry changed) or names no device any more.
    virtual bool StillAt(int32_t handle, int port);

    // Why the last Open of COM `port` failed (kind None after a successful one). Safe from
    // any thread; each port has its own.
    OpenError LastOpenError(int port) {
        if (port < 0 || port >= static_cast<int>(openErrors_.size())) return OpenError(OpenFailure::NoDevice);
        std::lock_guard guard(openErrorLock_);
        return openErrors_[static_cast<size_t>(port)];
    }

    // The handle returned by the most recent Open, -1 when it failed.
    int32_t lastHandle = -1;

    // Not virtual: a transport is never deleted through this type; the test doubles that
    // derive from it are owned as their own type.
    ~CSerial() = default;

protected:
    // Kept by Open for LastOpenError.
    void SetOpenError(int port, OpenError error) {
        if (port < 0 || port >= static_cast<int>(openErrors_.size())) return;
        std::lock_guard guard(openErrorLock_);
        openErrors_[static_cast<size_t>(port)] = std::move(error);
    }

private:
    /// Guards openErrors_.
    std::mutex openErrorLock_;
    std::array<OpenError, 256> openErrors_{};
};
