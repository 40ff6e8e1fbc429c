// A session bus of a test's own: dbus-daemon on a socket in the test's folder, with a
// configuration of the test's own that has no service folders, so that nothing on the
// machine is started on the test's behalf (the system's session configuration would start
// real services, a desktop portal among them, when a name is asked for).
#pragma once

#include <memory>
#include <string>

#include "e2e/Processes.h"

// Starts the daemon listening on `socket` (a path), its files beside it in `folder`, and
// returns once it accepts connections (it prints its address then); null when dbus-daemon is
// not installed or did not come up (`why` tells). `address` gets "unix:path=<socket>". The
// caller ends it by its process id (SIGTERM), as any child of a test.
std::unique_ptr<ChildProcess> StartBusDaemon(const std::string& folder, const std::string& socket,
                                             std::string* address, std::string* why = nullptr);
