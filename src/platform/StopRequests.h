// The system's requests that a program stop (on Linux SIGINT, SIGTERM and SIGHUP; on
// Windows Ctrl+C, Ctrl+Break and the console closing). Once caught, they no longer end the
// program at once: they are noted, and the front end's own loop sees the note and stops
// everything in order (a download in progress ends as a failed transfer, its file closed).
#pragma once

namespace platform {

// Catches the requests from now on. Call it early in main; safe to call more than once.
void CatchStopRequests();

// The request that came in (on Linux its signal number), 0 while none has.
int StopRequested();

}  // namespace platform
