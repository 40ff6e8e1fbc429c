/*
 * Runs the port handling through start-up, Refresh, device arrival and removal, Bluetooth checks
 * and downloads, with scripted devices and a simulated transport in place of hardware. A test
 * attaches simulated collectors to transport_, lists them in devices_ and calls InitialConnect;
 * then it changes one of the two and calls the handling under test. The device list decides which
 * ports are found and of which link kind, while the transport decides whether they open and
 * answer. Results are read from the texts recorded in events_, the open counts and the shared
 * tables g_portState and g_portLink. Clearing events_ just before a handling lets a test compare
 * the exact list of what it reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "settings/SettingsTable.h"
#include "support/PortScenario.h"

namespace {
using Clock = std::chrono::steady_clock;

// Builds the port name from the number so that the two cannot disagree: Dev("BT one", 3) gives the
// entry "BT one" with "COM3".
DeviceSetEntry Dev(const std::string& friendly, int com) { return {friendly, "COM" + std::to_string(com)}; }

class ConnectionScanTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // ports_ is given the addresses of devices_ and events_. It is declared after both and so
        // is destroyed first.
        ports_ = std::make_unique<CQVPort>(&devices_);
        ports_->mainDlg = &events_;
    }
    // Compares whole texts, so "connected 6" is not found inside "disconnected 6". The list is
    // copied once because begin and end must come from the same container.
    bool Has(const std::string& call) {
        auto calls = events_.Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    ScriptedDevices devices_;
    RecordingPortEvents events_;
    std::unique_ptr<CQVPort> ports_;
};
}  // namespace

TEST_F(ConnectionScanTest, StartUpTriesBluetoothAndMakerPortsAndRefreshTheRest) {
    transport_.Attach(7);
    transport_.Attach(12);
    transport_.Attach(4);
    // The friendly name decides the link kind, not the number: 7 counts as Bluetooth, 12 as the
    // maker's port and 4 as neither.
    devices_.Set({Dev("Standard Serial over Bluetooth link (COM7)", 7), Dev("QuorVex VEL USB (COM12)", 12),
                  Dev("Communications Port (COM4)", 4)});
    ports_->InitialConnect();
    EXPECT_EQ(transport_.OpenCount(7), 1);
    EXPECT_EQ(transport_.OpenCount(12), 1);
    EXPECT_EQ(transport_.OpenCount(4), 0) << "other serial ports are left to Refresh";
    EXPECT_EQ(events_.Calls().front(), "wait cursor on");
    EXPECT_EQ(events_.Calls().back(), "wait cursor off");
    EXPECT_TRUE(Has("connected 7"));
    EXPECT_TRUE(Has("connected 12"));

    events_.Clear();
    ports_->ConnectFoundPorts();
    EXPECT_EQ(transport_.OpenCount(4), 1);
    // The exact list also shows that Refresh reports nothing for 7 and 12, which are open already.
    EXPECT_EQ(events_.Calls(), (std::vector<std::string>{"connected 4"}));
    EXPECT_EQ(transport_.OpenCount(7), 1) << "open ports are not tried again";
}

TEST_F(ConnectionScanTest, AFailedOpenWaitsAndIsNotRetriedByAnArrival) {
    transport_.Attach(3);
    transport_.Attach(5);
    // The first open of port 3 fails and later ones succeed, so each rise of its open count below
    // is one deliberate new try.
    transport_.FailOpens(3, 1);
    devices_.Set({Dev("BT one", 3), Dev("BT two", 5)});
    const auto start = Clock::now();
    ports_->InitialConnect();
    // The failed open of port 3 has to hold up the start by at least 100 ms; port 5 is connected
    // in the same call all the same.
    EXPECT_GE((std::chrono::duration<double, std::milli>(Clock::now() - start).count()), 100.0);
    EXPECT_EQ(g_portState[3], kPortTried);
    EXPECT_EQ(g_portState[5], kPortOpen);
    ports_->OnDeviceArrival();
    EXPECT_EQ(transport_.OpenCount(3), 1) << "state 1: a device arrival does not try it";
    ports_->CheckBluetoothPorts();
    EXPECT_EQ(transport_.OpenCount(3), 2) << "the Bluetooth check does";
    EXPECT_EQ(g_portState[3], kPortOpen);
}

TEST_F(ConnectionScanTest, TheBluetoothCheckDropsSilentCollectorsAndReconnectsThem) {
    auto& sim = transport_.Attach(6);
    devices_.Set({Dev("Bluetooth serial port (rfcomm0)", 6)});
    // This code gives the 20000 in the timer event expected below. It is set in the common slot,
    // not in that of port 6.
    g_setBtInterval[kCommonSlot] = '2';
    ports_->InitialConnect();
    ASSERT_EQ(g_portState[6], kPortOpen);

    events_.Clear();
    // A silent collector is still attached: its port can be opened, but the handshake gets no
    // answer.
    sim.SetSilent(true);
    ports_->CheckBluetoothPorts();
    // The order matters: the drop lies between the two log lines, and the timer is started again
    // after the check has finished.
    EXPECT_EQ(events_.Calls(), (std::vector<std::string>{"log Checking bluetooth port has started \r\n",
                                                         "disconnected 6",
                                                         "log Checking bluetooth port has finished ...\r\n",
                                                         "timer 3 20000 0 start"}));
    EXPECT_EQ(g_portState[6], kPortIdle);
    EXPECT_EQ(g_portLink[6], kLinkBluetooth) << "the check keeps the link kind, so it tries again";

    events_.Clear();
    ports_->CheckBluetoothPorts();
    EXPECT_FALSE(Has("connected 6")) << "still silent";
    sim.SetSilent(false);
    events_.Clear();
    // The port was dropped and then tried in vain, yet a further check still takes it up, so one
    // failed try does not end the attempts.
    ports_->CheckBluetoothPorts();
    EXPECT_TRUE(Has("connected 6"));
}

TEST_F(ConnectionScanTest, RefreshDropsASilentPortAndLeavesItForTheNextScan) {
    auto& sim = transport_.Attach(8);
    devices_.Set({Dev("BT", 8)});
    ports_->InitialConnect();
    ASSERT_EQ(g_portState[8], kPortOpen);
    sim.SetSilent(true);
    events_.Clear();
    // These two calls and the later Bluetooth check make up one Refresh, in this order.
    ports_->ConnectFoundPorts();
    ports_->VerifyOpenPorts();
    // The collector answers again before the Bluetooth check runs, so a reconnect would succeed if
    // one were tried. The open count of 1 at the end proves that none was.
    sim.SetSilent(false);
    ports_->CheckBluetoothPorts();
    EXPECT_TRUE(Has("disconnected 8"));
    EXPECT_FALSE(Has("connected 8")) << "link kind 0 keeps the same Refresh off it";
    EXPECT_EQ(g_portLink[8], kLinkNone);
    EXPECT_EQ(transport_.OpenCount(8), 1);
}

TEST_F(ConnectionScanTest, RemovalDropsAnUnpluggedCollectorAndArrivalBringsItBack) {
    auto& sim = transport_.Attach(12);
    devices_.Set({Dev("QuorVex VEL USB (COM12)", 12)});
    ports_->InitialConnect();
    ASSERT_EQ(g_portState[12], kPortOpen);

    // The collector vanishes from the transport and from the device list, as with a pulled plug. A
    // silent one stays in both.
    sim.Unplug();
    devices_.Set({});
    ports_->OnDeviceRemoval();
    EXPECT_TRUE(Has("disconnected 12"));
    EXPECT_EQ(g_portState[12], kPortIdle);
    // Removal clears the link kind, unlike the drop by the Bluetooth check, which keeps it for the
    // next try.
    EXPECT_EQ(g_portLink[12], kLinkNone);

    sim.Replug();
    devices_.Set({Dev("QuorVex VEL USB (COM12)", 12)});
    events_.Clear();
    // The scan has to come before the arrival handling: removal left the port with kLinkNone, and
    // the scan enters its kind again from the device list.
    ports_->ScanPorts();
    ports_->OnDeviceArrival();
    EXPECT_EQ(events_.Calls(), (std::vector<std::string>{"connected 12"}));
}

TEST_F(ConnectionScanTest, APortInADownloadIsDroppedOnlyWhenTheDownloadEnds) {
    auto& sim = transport_.Attach(9);
    devices_.Set({Dev("QuorVex VEL USB (COM9)", 9)});
    ports_->InitialConnect();
    ASSERT_EQ(g_portState[9], kPortOpen);
    // From here until OnSyncEnded the port belongs to the download. Removal and verification both
    // meet the missing collector and must leave state and buffer alone.
    ports_->OnSyncStarted(9);
    sim.Unplug();
    devices_.Set({});
    ports_->OnDeviceRemoval();
    ports_->VerifyOpenPorts();
    EXPECT_FALSE(Has("disconnected 9"));
    EXPECT_EQ(g_portState[9], kPortOpen);
    EXPECT_NE(g_dataBuf[9].load(), nullptr) << "the download's buffer stays";

    // The end of the download carries out the drop that was held back.
    ports_->OnSyncEnded(9);
    EXPECT_TRUE(Has("disconnected 9"));
    EXPECT_EQ(g_portState[9], kPortIdle);
    events_.Clear();
    ports_->OnSyncEnded(9);
    EXPECT_TRUE(events_.Calls().empty()) << "dropped once";
}

TEST_F(ConnectionScanTest, TheBluetoothCheckWritesBothLinesWithoutAnyPort) {
    g_setBtInterval[kCommonSlot] = '9';  // outside the table: no periodic check
    ports_->CheckBluetoothPorts();
    // The timer event is sent even without a periodic check, then with an interval of 0.
    EXPECT_EQ(events_.Calls(), (std::vector<std::string>{"log Checking bluetooth port has started \r\n",
                                                         "log Checking bluetooth port has finished ...\r\n",
                                                         "timer 3 0 0 start"}));
}

TEST_F(ConnectionScanTest, TwoChecksAtOnceDropASilentPortOnce) {
    // Refresh on the user-interface thread and the periodic check on its worker.
    auto& sim = transport_.Attach(7);
    devices_.Set({Dev("Standard Serial over Bluetooth link (COM7)", 7)});
    ports_->InitialConnect();
    ASSERT_EQ(g_portState[7], kPortOpen);
    sim.SetSilent(true);
    events_.Clear();
    // Both threads run the same check on one silent port, and either may reach it first. The
    // assertions hold for both orders.
    std::thread other([&] { ports_->CheckBluetoothPorts(); });
    ports_->CheckBluetoothPorts();
    // Both checks must be over before the events are counted, or a second drop could still arrive
    // after the count.
    other.join();
    const auto calls = events_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnected 7"), 1) << "the second drop is nothing at all";
    // One check alone leaves a silent port at kPortIdle. Ending at kPortTried shows that the other
    // check then tried the port again and got no answer.
    EXPECT_EQ(g_portState[7], kPortTried);
}

TEST_F(ConnectionScanTest, ADownloadBeginsOnlyAfterACheckOfItsPortHasEnded) {
    auto& sim = transport_.Attach(7);
    devices_.Set({Dev("Standard Serial over Bluetooth link (COM7)", 7)});
    ports_->InitialConnect();
    ASSERT_EQ(g_portState[7], kPortOpen);
    sim.SetSilent(true);
    // Taken before the thread starts, because InitialConnect has already sent commands to this
    // collector. A rise above this count must come from the check.
    const size_t before = sim.Commands().size();
    std::thread check([&] { ports_->CheckBluetoothPorts(); });
    ASSERT_TRUE(WaitFor([&] { return sim.Commands().size() > before; }));  // the check's handshake is under way
    // This call has to wait until the check lets go of the port. That is why the drop can be
    // asserted right after it, before the thread is joined.
    ports_->OnSyncStarted(7);
    EXPECT_TRUE(Has("disconnected 7")) << "the check's drop came first, not in the middle of the download";
    EXPECT_NE(g_portState[7], kPortOpen) << "the download finds the port closed and says so";
    check.join();
    ports_->OnSyncEnded(7);
}

// A port that cannot be opened is logged with its cause when it is tried, once for as long
// as the cause stays the same (the Bluetooth check tries it every few seconds); each port
// tried that did not connect is accounted for with its reason.
TEST_F(ConnectionScanTest, AnOpenFailureIsLoggedOncePerCauseAndEachPortTriedIsAccountedFor) {
    transport_.Attach(3);
    transport_.Attach(4);
    // Port 5 opens but stays silent, so its reason is the missing answer and not a failed open.
    transport_.Attach(5).SetSilent(true);
    // Four failures cover the one try by InitialConnect and the three by the checks that follow.
    transport_.FailOpens(3, 4, OpenFailure::PermissionDenied);
    devices_.Set({Dev("BT one", 3), Dev("Some UART", 4), Dev("QuorVex VEL USB (COM5)", 5)});
    // Keeps the error lines only and cuts off the four characters "log ". The events are not
    // cleared in this test, so the result grows from the start and a repeated line would show.
    auto errorLines = [&] {
        std::vector<std::string> lines;
        for (const auto& call : events_.Calls())
            if (call.rfind("log ERROR: ", 0) == 0) lines.push_back(call.substr(4));
        return lines;
    };
    const std::string denied =
        "ERROR: COM3 (sim:COM3) cannot be opened: permission denied. Add your user to the dialout group (then log in "
        "again), or install Pendra's package, whose udev rule gives the maker's collectors to the user at the seat.\r\n";

    ports_->InitialConnect();
    EXPECT_EQ(ports_->WhyNotConnected(),
              (std::vector<std::string>{"COM3: permission denied",
                                        "COM4: not tried (neither the maker's USB port nor a Bluetooth port)",
                                        "COM5: no answer to the wake-up"}));
    for (int check = 0; check < 3; ++check) ports_->CheckBluetoothPorts();
    EXPECT_EQ(transport_.OpenCount(3), 4);
    EXPECT_EQ(errorLines(), (std::vector<std::string>{denied})) << "one line for one cause";

    // Same port, new cause: a second line is due although the port has been failing all along.
    transport_.FailOpens(3, 1, OpenFailure::IoError);
    ports_->CheckBluetoothPorts();
    EXPECT_EQ(errorLines(), (std::vector<std::string>{denied, "ERROR: COM3 (sim:COM3) cannot be opened: I/O error\r\n"}));
    EXPECT_EQ(ports_->WhyNotConnected().front(), "COM3: I/O error");

    // Windows' one answer for a port another program holds and for one the user may not open.
    transport_.FailOpens(3, 1, OpenFailure::InUseOrNotAllowed);
    ports_->CheckBluetoothPorts();
    EXPECT_EQ(errorLines().back(),
              "ERROR: COM3 (sim:COM3) cannot be opened: it is in use by another program or not allowed (access denied)\r\n");
    EXPECT_EQ(ports_->WhyNotConnected().front(), "COM3: in use by another program or not allowed");

    // No scripted failure is left, so this try opens the port.
    ports_->CheckBluetoothPorts();
    EXPECT_EQ(g_portState[3], kPortOpen);
    EXPECT_EQ(ports_->WhyNotConnected(),
              (std::vector<std::string>{"COM4: not tried (neither the maker's USB port nor a Bluetooth port)",
                                        "COM5: no answer to the wake-up"}))
        << "a port that connected is no longer accounted for";
}

TEST_F(ConnectionScanTest, NoPortAtAllIsAccountedForInOneLine) {
    // Nothing is attached or listed. The result is then one general line, not an empty list that
    // would explain nothing.
    ports_->InitialConnect();
    EXPECT_EQ(ports_->WhyNotConnected(), (std::vector<std::string>{"No serial port was found"}));
}

// Another device under the number of an open port, seen by any of the handlings that look
// at the system: the old connection is dropped and the new device connected in that same
// handling. An open port whose device is still the one opened is left as it is.
TEST_F(ConnectionScanTest, AnOpenPortWhoseDeviceWasReplacedIsConnectedAfresh) {
    // The arrival entry scans first, since OnDeviceArrival works on what the last scan entered in
    // the tables.
    const std::pair<const char*, std::function<void(CQVPort&)>> handlings[] = {
        {"removal", [](CQVPort& p) { p.OnDeviceRemoval(); }},
        {"arrival", [](CQVPort& p) {
             p.ScanPorts();
             p.OnDeviceArrival();
         }},
        {"refresh", [](CQVPort& p) { p.ConnectFoundPorts(); }},
    };
    for (const auto& [name, handle] : handlings) {
        SCOPED_TRACE(name);
        transport_.Attach(6);
        transport_.Attach(8);
        devices_.Set({Dev("QuorVex VEL USB (COM6)", 6), Dev("QuorVex VEL USB (COM8)", 8)});
        ports_->InitialConnect();
        ASSERT_EQ(g_portState[6], kPortOpen);
        ASSERT_EQ(g_portState[8], kPortOpen);
        // The rounds share one transport, so the counts are compared with their values at this
        // point and not with fixed numbers.
        const int opens6 = transport_.OpenCount(6), opens8 = transport_.OpenCount(8);

        // The device list stays the same, so names and numbers give no hint of the change; it has
        // to be noticed at the open connection itself.
        transport_.Attach(6);  // plugged out and in again between two looks
        events_.Clear();
        handle(*ports_);
        // The drop must come before the new connection, and port 8 must not appear at all.
        EXPECT_EQ(events_.Calls(), (std::vector<std::string>{"disconnected 6", "connected 6"}));
        EXPECT_EQ(g_portState[6], kPortOpen);
        EXPECT_EQ(transport_.OpenCount(6), opens6 + 1);
        EXPECT_EQ(transport_.OpenCount(8), opens8) << "the unchanged port is left alone";

        // Closing through g_device goes past ports_, so the recorder is told by hand. The next
        // round can then connect both ports from the start.
        g_device.ClosePort(6);
        g_device.ClosePort(8);
        for (int port : {6, 8}) events_.OnPortDisconnected(port);
    }
}
