// Stop requests on Windows: the console's control events (Ctrl+C, Ctrl+Break, the console
// window closing, logoff, shutdown) set a flag that the program's loop sees.
#include <windows.h>

#include <atomic>

#include "platform/Console.h"
#include "platform/StopRequests.h"

namespace {
std::atomic<int> g_request{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    g_request.store(static_cast<int>(event) + 1);
    return TRUE;  // handled: the program stops itself in order
}
}  // namespace

namespace platform {

void CatchStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

int StopRequested() { return g_request.load(); }

}  // namespace platform

namespace platform {
const char* StopRequestsUsage() {
    return "                         Ctrl+C or Ctrl+Break (or closing its console window) stop\n"
           "                         it in order\n";
}
}  // namespace platform
