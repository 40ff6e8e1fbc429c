/*
 * Writes a bus configuration into the test's folder, launches dbus-daemon with it and uses the
 * daemon's first line of output as the sign that clients may connect.
 */
#include "desktop/BusDaemon.h"

#include <fstream>
#include <vector>

std::unique_ptr<ChildProcess> StartBusDaemon(const std::string& folder, const std::string& socket,
                                             std::string* address, std::string* why) {
    const std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) {
        if (why) *why = "dbus-daemon is not installed";
        return nullptr;
    }
    *address = "unix:path=" + socket;
    const std::string config = folder + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>session</type>\n  <listen>" + *address + "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    // The configuration is complete by now, as the temporary stream closed at the end of its
    // statement. With --nofork the process started here stays the daemon itself, so signals sent
    // to it reach the bus.
    auto process = std::make_unique<ChildProcess>(
        daemon, std::vector<std::string>{"--config-file=" + config, "--nofork", "--print-address"},
        folder + "/dbus-daemon.out");
    // The address is printed once the socket listens: a client connecting then is taken.
    if (WaitForFirstLine(*process, 20000).empty()) {
        if (why) *why = "dbus-daemon did not come up: " + process->Output();
        return nullptr;
    }
    return process;
}
