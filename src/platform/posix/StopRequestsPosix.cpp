// Stop requests on a POSIX system: SIGINT, SIGTERM and SIGHUP set a flag (all a signal handler may
// safely do); SIGHUP would otherwise end the program at once, leaving files half made.
#include <signal.h>

#include <atomic>

#include "platform/Console.h"
#include "platform/StopRequests.h"

namespace {
std::atomic<int> g_request{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

void OnStopSignal(int signal) { g_request.store(signal); }
}  // namespace

namespace platform {

void CatchStopRequests() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int StopRequested() { return g_request.load(); }

}  // namespace platform

namespace platform {
const char* StopRequestsUsage() { return "                         SIGINT, SIGTERM or SIGHUP stop it in order\n"; }
}  // namespace platform
