// pendra-sync --watch against vel-sim on pseudo-terminals, telling the desktop of each job's
// end and of a pushed record not delivered: on a private session bus with the stand-in
// notification service, and without any session bus.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "desktop/PrivateSessionBus.h"
#include "e2e/EndToEndFixture.h"

namespace {
// Sanitizer builds run several times slower; they may say so.
double TimeScale() {
    // The scale can only lengthen a limit: 4 turns 5 s into 20 s, while 0.5 or text that is no
    // number gives 1.
    const char* scale = std::getenv("PENDRA_TEST_TIME_SCALE");
    return scale ? std::max(1.0, std::atof(scale)) : 1.0;
}

std::string Notification(const std::string& body) { return "Pendra\tpendra\tPendra\t" + body; }
}  // namespace

class NotificationsEndToEndTest : public EndToEndTest {};

// Runs the same stored and pushed record twice, once into a file and once into a path that refuses
// them. The delivered push must add no notification of its own, while the refused one adds a
// second beside the job's.
TEST_F(NotificationsEndToEndTest, WatchingTellsEachJobAndOnlyThePushedRecordsNotDelivered) {
    struct Case {
        const char* what;
        const char* path;  // "" for a file of the test's folder
        const char* identity;
        std::vector<std::string> expected;
    };
    // Opening /dev/full works but writing to it fails as on a full disk, which makes the delivery
    // fail without preparing anything.
    const Case cases[] = {
        {"delivered", "", "QVAA000004", {Notification("1 collector synchronised")}},
        {"not delivered",
         "/dev/full",
         "QVAA000005",
         {Notification("1 collector synchronised, 1 failed: VEL-Palu[000005]"),
          Notification("A record pushed by VEL-Palu[000005] was not delivered")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the bus so that it is destroyed after it: the bus's processes end while
        // their folder still exists.
        TempFolder busFolder;
        PrivateSessionBus bus(busFolder.path());
        ASSERT_TRUE(bus.Started()) << bus.Log();
        pendraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()};
        const std::string out = Out(std::string("watch-") + (*c.path ? "full" : "file") + ".txt");
        WriteCommonSettings([&](int s) {
            g_setPath.Set(s, *c.path ? c.path : out);
            g_setAppend[s] = '1';
            g_setAutoSync[s] = '1';
        });
        const std::string pushFile = Out("push.txt");
        std::ofstream(pushFile) << velsim::FormatRecords({Normal("PUSHED-1")});
        auto& sim = StartSim(4, "QuorVex VEL USB collector", c.identity, "V1.0023", {Normal("STORED-1")},
                             {"--push", pushFile, "--push-every", "3000"});
        auto pendra = StartPendra({"--watch"});
        // The refused records leave no file to look at, so this case waits for the notifications.
        // The other one waits until both records, stored first and pushed second, are in the file.
        if (*c.path) {
            ASSERT_TRUE(bus.WaitForNotifications(c.expected.size())) << pendra->Output() << bus.Log();
        } else {
            ASSERT_TRUE(WaitFor([&] { return ReadText(out) == "STORED-1\r\nPUSHED-1\r\n"; }, 20000)) << pendra->Output();
        }
        pendra->Signal(SIGTERM);
        EXPECT_EQ(pendra->Wait(15000), *c.path ? 1 : 0) << pendra->Output();
        auto got = bus.Notifications();
        // Sorting leaves the order of arrival out of the check; comparing whole lists still
        // catches a missing, extra or repeated notification.
        std::sort(got.begin(), got.end());
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << pendra->Output();
        sim.Signal(SIGTERM);
        sim.Wait(10000);
        sims_.clear();
    }
}

TEST_F(NotificationsEndToEndTest, WithoutASessionBusWatchingGoesOnSilently) {
    // A bus address whose socket does not exist, and none at all.
    const std::vector<std::vector<std::string>> environments = {
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + Out("no-bus")},
        {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + Out("no-runtime")},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(environment.front());
        pendraEnvironment_ = environment;
        const std::string out = Out("watch.txt");
        std::filesystem::remove(out);
        WriteCommonSettings([&](int s) {
            g_setPath.Set(s, "/dev/full");
            g_setAutoSync[s] = '1';
        });
        auto& sim = StartSim(4, "QuorVex VEL USB collector", "QVAA000004", "V1.0023", {Normal("STORED-1")});
        auto pendra = StartPendra({"--watch"});
        // The first test shows that a failed write to /dev/full leads to notifications, so here
        // pendra has something to tell and no bus to tell it on.
        ASSERT_TRUE(WaitFor([&] { return pendra->Output().find("Failed to write /dev/full") != std::string::npos; },
                            20000))
            << pendra->Output();
        const auto asked = std::chrono::steady_clock::now();
        pendra->Signal(SIGTERM);
        EXPECT_EQ(pendra->Wait(15000), 1) << pendra->Output();
        // Measured from the signal to the exit: an attempt to reach the bus that held pendra up
        // would exceed the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(static_cast<int>(5000 * TimeScale())))
            << "nothing waited for a bus";
        const std::string log = pendra->Output();
        // Leaving out the first letter lets "otification" match both "Notification" and
        // "notification".
        for (const char* word : {"bus", "D-Bus", "otification"}) EXPECT_EQ(log.find(word), std::string::npos) << log;
        sim.Signal(SIGTERM);
        sim.Wait(10000);
        sims_.clear();
    }
}
