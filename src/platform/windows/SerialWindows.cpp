// The serial transport on Windows: the device-namespace path of the COM number, opened for
// synchronous input and output, with the collectors' line settings and the time-outs that
// make a read return at once with what is waiting or wait at most 10 ms for the first byte.
// Handles travel as 32-bit values (HandleToLong/LongToHandle: kernel handles fit).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "device/Serial.h"
#include "platform/windows/WideText.h"

namespace {

constexpr DWORD kQueueSize = 4096;
constexpr DWORD kFirstByteWaitMs = 10;
constexpr DWORD kWriteWaitPerByteMs = 3000;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

HANDLE ToHandle(int32_t handle) { return LongToHandle(handle); }

void Configure(HANDLE port, int baud) {
    // Every step's outcome is ignored: the port is used as the driver left it.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(port, &dcb);
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.XonLim = 100;
    dcb.XoffLim = 100;
    ::SetCommState(port, &dcb);

    COMMTIMEOUTS timeouts{};
    ::GetCommTimeouts(port, &timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kFirstByteWaitMs;
    timeouts.WriteTotalTimeoutMultiplier = kWriteWaitPerByteMs;
    timeouts.WriteTotalTimeoutConstant = 0;
    ::SetCommTimeouts(port, &timeouts);

    ::SetupComm(port, kQueueSize, kQueueSize);
    ::PurgeComm(port, kPurgeAll);
}

// What CreateFile's error says about the port. The port is named by its COM number
// alone; it has no path of its own to show.
OpenError ErrorOf(DWORD error) {
    OpenError e;
    e.code = static_cast<int>(error);
    switch (error) {
        // Windows answers "access denied" both for a port another program holds and for
        // one the user may not open.
        case ERROR_ACCESS_DENIED: e.kind = OpenFailure::InUseOrNotAllowed; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY: e.kind = OpenFailure::InUse; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT:
        case ERROR_NOT_READY: e.kind = OpenFailure::NoDevice; break;
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE: e.kind = OpenFailure::IoError; break;
        default: {
            e.kind = OpenFailure::Other;
            wchar_t text[256] = {};
            const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                                  error, 0, text, 256, nullptr);
            std::string message = platform::Utf8(std::wstring(text, length < 256 ? length : 0));
            while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ' ||
                                        message.back() == '.'))
                message.pop_back();
            e.detail = message.empty() ? "error " + std::to_string(error) : message + " (error " + std::to_string(error) + ")";
            break;
        }
    }
    return e;
}

}  // namespace

int CSerial::Close(int32_t handle) {
    if (handle == -1) return 1;
    return ::CloseHandle(ToHandle(handle)) ? 1 : 0;
}

int32_t CSerial::Open(int port, int baud) {
    wchar_t path[32];
    std::swprintf(path, 32, L"//./COM%d", port);
    HANDLE h = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetOpenError(port, ErrorOf(::GetLastError()));
        lastHandle = -1;
        return -1;
    }
    SetOpenError(port, OpenError());
    Configure(h, baud);
    lastHandle = HandleToLong(h);
    return lastHandle;
}

int CSerial::Purge(int32_t handle) {
    if (handle == -1) return 0;
    return ::PurgeComm(ToHandle(handle), kPurgeAll) ? 1 : 0;
}

int CSerial::Write(int32_t handle, const uint8_t* buffer, int count) {
    if (handle == -1 || buffer == nullptr || count <= 0) return 0;
    DWORD written = 0;
    ::WriteFile(ToHandle(handle), buffer, static_cast<DWORD>(count), &written, nullptr);
    return static_cast<int>(written);
}

int CSerial::Read(int32_t handle, uint8_t* buffer, int count) {
    if (handle == -1 || buffer == nullptr || count <= 0) return 0;
    DWORD read = 0;
    ::ReadFile(ToHandle(handle), buffer, static_cast<DWORD>(count), &read, nullptr);
    return static_cast<int>(read);
}

bool CSerial::LineDropped(int32_t handle) {
    if (handle == -1) return false;
    // A removed device (and a pseudo-terminal whose other end closed, under Wine) fails
    // every query of the line; an idle line answers it.
    DWORD errors = 0;
    COMSTAT status{};
    return !::ClearCommError(ToHandle(handle), &errors, &status);
}

bool CSerial::StillAt(int32_t handle, int) {
    // A COM name is the driver's: a device that went away fails every query of its old
    // handle (LineDropped), and no other device can take the name while it is open.
    return handle != -1;
}
