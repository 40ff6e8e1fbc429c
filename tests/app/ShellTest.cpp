/*
 * Drives the main dialog's logic without a window, against simulated collectors, and judges it
 * mostly by the log, the message boxes and the global port tables. Some tests fill those tables by
 * hand and call the dialog directly; the others add collectors, wait for the first scan and then
 * act through RunOnUi, as a click would. From there a request passes through a timer to a worker,
 * so the tests wait for a log line, a box or a flag before they compare. Settings and the
 * collectors' faults have to be in place before the step that uses them.
 */
#include <gtest/gtest.h>


#include "support/AppFixture.h"

namespace {
// Clears the whole entry first, so that a short text leaves no tail of a longer one stored earlier
// in the same slot; the model name cases reuse slot 4 for each text.
void SetIdent(IdentEntry& entry, const std::string& text) {
    for (auto& c : entry) c = 0;
    StoreIdent(entry, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
}  // namespace

using ShellTest = AppTest;

TEST_F(ShellTest, ModelNamesFollowTheVersionAndModelBytes) {
    struct Case {
        const char* version;
        const char* model;
        const char* name;
    };
    // An x marks a character that the case does not depend on. The version's last two characters
    // choose the name, with its third deciding for 35 and the model's third for 41 and 42:
    // "xxxxx42" with "QVBx" is VEL-Waro, with "QVAx" VEL-Mepu. A combination without a name falls
    // back to the port, COM4.
    const Case cases[] = {
        {"xxxxx02", "QVxx", "VEL-Tamo"}, {"xxxxx03", "QVxx", "VEL-Rilu"}, {"xxxxx1z", "QVxx", "VEL-Senu"},
        {"xxxxx25", "QVxx", "VEL-Nori"}, {"xxxxx24", "QVxx", "VEL-Palu"}, {"xx1xx35", "QVxx", "VEL-Fosa"},
        {"xx2xx35", "QVxx", "VEL-Gesi"}, {"xx7xx35", "QVxx", "COM4"},     {"xxxxx31", "QVxx", "VEL-Lemi"},
        {"xxxxx41", "QVAx", "VEL-Jato"}, {"xxxxx41", "QVBx", "VEL-Hubo"}, {"xxxxx42", "QVBx", "VEL-Waro"},
        {"xxxxx42", "QVAx", "VEL-Mepu"}, {"xxxxx43", "QVxx", "VEL-Yuni"}, {"xxxxx45", "QVxx", "VEL-Zobi"},
        {"xxxxx44", "QVxx", "COM4"},     {"", "", "COM4"},
    };
    for (const auto& c : cases) {
        SetIdent(g_versionReply[4], c.version);
        SetIdent(g_modelReply[4], c.model);
        EXPECT_EQ(CPendraDlg::ModelName(4), c.name) << c.version << " " << c.model;
    }
    EXPECT_EQ(CPendraDlg::DestinationText('0'), "File");
    EXPECT_EQ(CPendraDlg::DestinationText('1'), "Excel");
    EXPECT_EQ(CPendraDlg::DestinationText('2'), "NotePad");
    EXPECT_EQ(CPendraDlg::DestinationText('5'), "0x35");
    // As a signed char, 0xf0 is -16, and widening it to 32 bits fills the upper digits with f; '5'
    // above is positive and stays 0x35.
    EXPECT_EQ(CPendraDlg::DestinationText('\xf0'), "0xfffffff0") << "a signed byte widened";
    EXPECT_EQ(CPendraDlg::DestinationText(0), "0x0");
}

TEST_F(ShellTest, RowsFollowConnectionOrderAndLookupsMatchWholeTexts) {
    // The version's ending 42 and the B in the model reply give VEL-Waro; what follows the reply's
    // first four characters, A1B2C3, goes into the brackets.
    SetIdent(g_versionReply[3], "V1.0042");
    SetIdent(g_modelReply[3], "QVBAA1B2C3");
    g_portLink[3] = kLinkMakerUsb;
    g_setDest[3] = '0';
    dlg_->AddDeviceRow(3);
    EXPECT_EQ(dlg_->deviceList.Rows()[0].cells,
              (DeviceListModel::Cells{"COM3", "VEL-Waro[A1B2C3]", "Connected", "File", "USB"}));

    SetIdent(g_versionReply[12], "V1.0044");
    SetIdent(g_modelReply[12], "QVxxSN1");
    g_portLink[12] = kLinkOther;
    g_setDest[12] = '5';
    dlg_->AddDeviceRow(12);
    EXPECT_EQ(dlg_->deviceList.Rows()[1].cells,
              (DeviceListModel::Cells{"COM12", "COM12[SN1]", "Connected", "0x35", "BT"}));
    EXPECT_EQ(g_listCount, 2);
    EXPECT_EQ(dlg_->FindRowByPort(1), -1) << "COM1 is not COM12";
    EXPECT_EQ(dlg_->FindRowByPort(12), 1);
    EXPECT_EQ(dlg_->PortOfRow(1), 12);
    dlg_->deviceList.SetCell(1, kColumnPort, "COMx");
    EXPECT_EQ(dlg_->PortOfRow(1), 0);
    // Puts the port's text back, because the later checks expect to find COM12 in this row.
    dlg_->deviceList.SetCell(1, kColumnPort, "COM12");

    // Thirteen events leave only seven lines, so the list also proves which ones stay silent.
    // Ports 7 and 9 have no row: events 3 and 4 then name the port itself, while 8, 10 and 11 log
    // nothing. destPath and g_recordCount are set before the events whose lines quote them.
    dlg_->ReportEvent(kEventDisconnected, 3);
    dlg_->ReportEvent(99, 3);
    dlg_->ReportEvent(6, 3);
    dlg_->ReportEvent(7, 3);
    dlg_->ReportEvent(12, 3);
    dlg_->ReportEvent(8, 9);  // no row: nothing
    dlg_->ReportEvent(10, 9);
    dlg_->ReportEvent(11, 9);
    dlg_->ReportEvent(3, 7);
    dlg_->destPath = "/nowhere/x.txt";
    dlg_->ReportEvent(4, 7);
    g_recordCount[3] = 25;
    dlg_->ReportEvent(8, 3);
    dlg_->ReportEvent(10, 3);
    dlg_->ReportEvent(11, 3);
    EXPECT_EQ(Log(),
              "VEL-Waro[A1B2C3]: Disconnected from COM3\r\n"
              "ERROR: Cannot type the lines of VEL-Waro[A1B2C3] into Excel: \r\n"
              "ERROR: Cannot type the lines of VEL-Waro[A1B2C3] into NotePad: \r\n"
              "ERROR: VEL is not connected at COM7\r\n"
              "ERROR: COM7: Failed to open /nowhere/x.txt\r\n"
              "ERROR: No barcode stored in VEL-Waro[A1B2C3]\r\n"
              "VEL-Waro[A1B2C3]: Synchronization has started on and finished[25]\r\n");

    // Marked open by hand, so that the idle state below is a real change. Removing row 0 moves
    // COM12 up into its place, which is why rows must be looked up by port and not remembered.
    g_portState[3] = kPortOpen;
    dlg_->OnPortDisconnected(3);
    EXPECT_EQ(g_listCount, 1);
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnPort), "COM12");
    EXPECT_EQ(g_portState[3], kPortIdle);
    EXPECT_EQ(g_portHandle[3], -1);
    dlg_->OnClearLog();
    EXPECT_EQ(Log(), "");
}

TEST_F(ShellTest, StartUpConnectsCollectorsAndLogsInOrder) {
    AddCollector(7, "Standard Serial over Bluetooth link (COM7)", "QVBAA1B2C3", "V1.0025");
    AddCollector(12, "QuorVex VEL USB (COM12)", "QVAA00042", "V1.0042");
    StartAndWaitForScan();
    // Only the part before the scan's closing line is compared, since timer lines may follow it at
    // any moment.
    EXPECT_EQ(Log().substr(0, Log().find("Initialization has finished..\r\n")),
              "Timer happened[1,0]\r\n"
              "VEL-Nori[A1B2C3]: Connected to COM7\r\n"
              "VEL-Mepu[00042]: Connected to COM12\r\n");
    auto rows = dlg_->deviceList.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].cells[kColumnType], "BT");
    EXPECT_EQ(rows[1].cells[kColumnType], "USB");
    EXPECT_NE(g_dataBuf[7].load(), nullptr) << "the connected handling gave the port its buffer";
    EXPECT_TRUE(FileExists(SettingsFile("QVBAA1B2C3.vel")));
    ASSERT_TRUE(WaitFor([&] { return Log().find("Timer happened[3,0]") != std::string::npos; }));
    // The absence of a request cannot be waited for, so the tick gets a moment after its log line
    // in which a wrong request would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_btCheckRequest, 0) << "interval '0': the tick requests no check";
}

TEST_F(ShellTest, SelectedAndAllWithinHalfASecondMakeOneJob) {
    AddCollector(3, "BT", "QVAA0003");
    AddCollector(5, "BT", "QVAA0005");
    StartAndWaitForScan();
    RunOnUi([&] {
        // Row 1 alone is selected, so a job made from this first request would report one
        // collector, not two.
        dlg_->deviceList.SetSelection({1});
        dlg_->OnSyncSelected();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return host_->MessageBoxes().size() == 1; }, 20000));
    const std::string log = Log();
    // The second request re-arms timer 2 before it fires, so it fires once. The second number
    // tells who asked last: 1 for the selection, 2 for all rows and 3 for a connection.
    EXPECT_EQ(Count(log, "Timer happened[2,"), 1u);
    EXPECT_NE(log.find("Timer happened[2,2]"), std::string::npos);
    EXPECT_EQ(Count(log, "ERROR: No barcode stored in"), 2u) << "all rows";
    EXPECT_LT(log.find("No barcode stored in VEL-Palu[0003]"), log.find("No barcode stored in VEL-Palu[0005]"))
        << "in list order";
    EXPECT_EQ(host_->MessageBoxes()[0], "Synchronization has been finished !!!");
}

TEST_F(ShellTest, AnEmptyListStillEndsWithTheFinishedBox) {
    StartAndWaitForScan();
    RunOnUi([&] { dlg_->OnSyncSelected(); });
    ASSERT_TRUE(WaitFor([&] { return host_->MessageBoxes().size() == 1; }, 3000));
    EXPECT_NE(Log().find("Timer happened[2,1]\r\n"), std::string::npos);
}

TEST_F(ShellTest, ASynchronisationWaitsForARunningCheckWithDots) {
    auto& sim = AddCollector(6, "Bluetooth serial port (rfcomm0)", "QVAA0006");
    StartAndWaitForScan();
    // A check that takes about 2.2 s: the collector stops answering the handshake.
    sim.SetSilent(true);
    // The flag is set before the wake-up, so a woken worker finds the request. The synchronisation
    // is asked for only once the check's first line is logged; otherwise it could start first and
    // have nothing to wait for.
    g_btCheckRequest = 1;
    WakeWorkers();
    ASSERT_TRUE(WaitFor([&] { return Log().find("Checking bluetooth port has started") != std::string::npos; }));
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return host_->MessageBoxes().size() == 1; }, 10000));
    // The worker's "Please wait ", its dots and its line end interleave with the check's
    // own lines; the job (here only its box) follows the check.
    const std::string log = Log();
    const size_t wait = log.find("Please wait .");
    ASSERT_NE(wait, std::string::npos) << log;
    const std::string after = log.substr(wait);
    const size_t dots = Count(after, ".") - 3;  // less the three of "has finished ..."
    EXPECT_GE(dots, 2u) << "about one a second while the 2-second check runs";
    EXPECT_LE(dots, 4u);
    EXPECT_NE(after.find("finished ...\r\n"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST_F(ShellTest, ACheckDueDuringAJobWaitsForItsEnd) {
    auto& sim = AddCollector(6, "Bluetooth serial port (rfcomm0)", "QVAA0006");
    velsim::SimRecord record;
    record.data = {'1'};
    sim.SetRecords(std::vector<velsim::SimRecord>(3, record));
    sim.AddFault(*velsim::ParseFault("N:zero-count", nullptr));  // the job then takes > 600 ms
    StartAndWaitForScan();
    RunOnUi([&] { dlg_->OnSyncAll(); });
    // The check may be requested only while the job is under way, or the order tested here would
    // not arise.
    ASSERT_TRUE(WaitFor([] { return g_syncRequest == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_btCheckRequest = 1;
    WakeWorkers();
    ASSERT_TRUE(WaitFor([&] { return Log().find("Checking bluetooth port has finished") != std::string::npos; }, 10000));
    const std::string log = Log();
    // The job's error line, caused by the zero count despite three stored records, serves as the
    // mark of its end: the timer's line must come before it and the start of the check after it.
    const size_t bt = log.find("BT timer happened\r\n");
    ASSERT_NE(bt, std::string::npos);
    EXPECT_LT(bt, log.find("ERROR: No barcode stored")) << "logged at once";
    EXPECT_GT(log.find("Checking bluetooth port has started"), log.find("ERROR: No barcode stored"))
        << "the check runs after the job";
    EXPECT_EQ(host_->MessageBoxes().size(), 1u);
}

TEST_F(ShellTest, SyncOnConnectRunsAsAnAutomaticJob) {
    auto& sim = AddCollector(4, "QuorVex VEL USB (COM4)", "QVAA0004");
    velsim::SimRecord record;
    record.data = {'4', '2'};
    record.stamp = velsim::PackStamp(2024, 3, 5, 14, 7, 9);
    sim.SetRecords({record});
    // The common file asks for synchronisation and clock setting on connection.
    {
        // Constructing CSyncData loads the common settings, so the values are changed after it and
        // saved before the scan connects the collector.
        CSyncData data;
        g_setAutoSync[kCommonSlot] = '1';
        g_setClock[kCommonSlot] = '1';
        g_setPath.Set(kCommonSlot, folder_.File("out.txt"));
        g_settingsSlot = kCommonSlot;
        ASSERT_TRUE(data.SaveSettings());
    }
    SetLocalTimeProvider([] { return LocalDateTime{2024, 3, 5, 0, 7, 0}; });
    StartAndWaitForScan();
    ASSERT_TRUE(WaitFor([&] { return Log().find("and finished[1]") != std::string::npos; }, 10000));
    const std::string log = Log();
    EXPECT_NE(log.find("Timer happened[2,3]\r\n"), std::string::npos);
    for (const auto& box : host_->MessageBoxes())
        EXPECT_EQ(box.find("Synchronization has been finished"), std::string::npos) << "an automatic job shows no box";
    EXPECT_EQ(ReadText(folder_.File("out.txt")), "42\r\n");
    ASSERT_TRUE(sim.ClockBytes());
    const auto commands = sim.Commands();
    // The bytes are C, then year 24 (0x18), month 3, day 5, hour 0, minute 7 and second 0, from
    // the fixed time above. The length 7 is given because the text holds zero bytes, at the first
    // of which a plain C string would end.
    EXPECT_EQ(commands[4], std::string("C\x18\x03\x05\x00\x07\x00", 7)) << "the clock right after identification";
    EXPECT_EQ(g_portMark[4], kMarkAbsent) << "the pending mark was handed out once";
    // The provider is set for the whole program, so it is taken back here and does not reach the
    // tests that follow.
    SetLocalTimeProvider(nullptr);
}

TEST_F(ShellTest, ClosingStopsEverythingInOrder) {
    AddCollector(7, "BT", "QVAA0007");
    StartAndWaitForScan();
    // Makes sure the port was really open, as the idle state after Shutdown() would otherwise
    // prove nothing.
    ASSERT_EQ(g_portState[7], kPortOpen);
    dlg_->Shutdown();
    EXPECT_EQ(g_device.receiveThread, nullptr);
    EXPECT_EQ(g_portState[7], kPortIdle);
    EXPECT_EQ(transport_.Open(7, 115200) >= 0, true) << "the port was closed";
    const std::string before = Log();
    dlg_->AppendLog("late\r\n");
    EXPECT_EQ(Log(), before) << "nothing reaches the host after shutdown";
}
