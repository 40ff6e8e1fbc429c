// The Windows platform layer under Wine: port discovery over devices registered in the Ports
// setup class, device-change messages reaching the hot-plug monitor, and the settings
// storage (atomic replacement, flushing, the default folders).
#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "PortRegistry.h"
#include "device/PortTables.h"
#include "platform/windows/HotPlugMonitorWindows.h"
#include "ports/QVPort.h"
#include "settings/SettingsStorage.h"
#include "support/SettingsFixture.h"

namespace {

class PortDiscoveryWindowsTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        testports::Remove("");
        ResetPortTables();
    }
    void TearDown() override { testports::Remove(""); }
};

}  // namespace

TEST_F(PortDiscoveryWindowsTest, RegisteredPortsAreFoundWithTheirNumbersAndKinds) {
    struct Port {
        const char* portName;
        const char* friendlyName;
    };
    const Port ports[] = {
        {"COM7", "Standard Serial over Bluetooth link (COM7)"},
        {"COM12", "QuorVex VEL USB (COM12)"},
        {"LPT1", "Printer Port (LPT1)"},  // skipped: not a COM port
        {"COM3", "Communications Port (COM3)"},
    };
    for (const auto& p : ports) ASSERT_TRUE(testports::Add(p.portName, p.friendlyName)) << p.portName;
    CQVPort discovery;  // the system's device set (its construction resets the tables)
    g_portMark[9] = kMarkAutoSyncPending;
    g_portLink[9] = kLinkBluetooth;
    discovery.ScanPorts();
    EXPECT_EQ(g_portMark[7], kMarkFound);
    EXPECT_EQ(g_portLink[7], kLinkBluetooth);
    EXPECT_EQ(g_portMark[12], kMarkFound);
    EXPECT_EQ(g_portLink[12], kLinkMakerUsb);
    EXPECT_EQ(g_portMark[3], kMarkFound);
    EXPECT_EQ(g_portLink[3], kLinkOther);
    EXPECT_EQ(g_portMark[1], kMarkAbsent) << "LPT1 is no COM1";
    EXPECT_EQ(g_portMark[9], kMarkAutoSyncPending) << "mark 3 is left alone";
    EXPECT_EQ(g_portLink[9], kLinkBluetooth);

    // Removed devices are cleared by the next scan.
    EXPECT_EQ(testports::Remove("COM12"), 1);
    discovery.ScanPorts();
    EXPECT_EQ(g_portMark[12], kMarkAbsent);
    EXPECT_EQ(g_portLink[12], kLinkNone);
    EXPECT_EQ(g_portMark[7], kMarkFound);
}

TEST_F(PortDiscoveryWindowsTest, APortNameTooLongForTheTablesEndsTheScan) {
    ASSERT_TRUE(testports::Add("COM1234", "QuorVex VEL USB (COM1234)"));
    CQVPort discovery;
    discovery.ScanPorts();
    for (int n = 0; n < kPortCount; ++n) EXPECT_EQ(g_portMark[n], kMarkAbsent) << n;
}

TEST(HotPlugWindowsTest, DeviceChangeMessagesAreDeliveredOncePerKindOfABurst) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> events;
    platform::WindowsHotPlugMonitor monitor(50);
    ASSERT_TRUE(monitor.Start([&](uint32_t event) {
        std::lock_guard guard(lock);
        events.push_back(event);
        changed.notify_all();
    }));
    ASSERT_NE(monitor.Window(), nullptr);
    // Wine sends no device-change messages of its own: send what the system would (these
    // carry a pointer, so they can be sent but not posted).
    const WPARAM sent[] = {DBT_DEVICEARRIVAL, DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_DEVNODES_CHANGED};
    for (WPARAM event : sent) {
        DWORD_PTR result = 0;
        ASSERT_TRUE(::SendMessageTimeoutA(monitor.Window(), WM_DEVICECHANGE, event, 0, SMTO_BLOCK, 10000, &result));
    }
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return events.size() >= 2; }));
    }
    monitor.Stop();
    EXPECT_EQ(events, (std::vector<uint32_t>{kDeviceRemoval, kDeviceArrival}));
    EXPECT_EQ(monitor.Window(), nullptr);
}

using SettingsStorageWindowsTest = SettingsFolderTest;

TEST_F(SettingsStorageWindowsTest, FilesAreReplacedWholeAndLeaveNoTemporaryFileBehind) {
    const std::string path = SettingsFile("common.vel");
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old contents", 12));
    ASSERT_TRUE(platform::WriteFileAtomically(path, "new", 3));
    EXPECT_EQ(ReadText(path), "new");
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(SettingsFile("*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do {
        if (found.cFileName[0] != '.') names.push_back(found.cFileName);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    EXPECT_EQ(names, (std::vector<std::string>{"common.vel"}));
    EXPECT_FALSE(platform::WriteFileAtomically(SettingsFile("missing\\folder\\x.vel"), "x", 1));
}

TEST_F(SettingsStorageWindowsTest, StreamsAreFlushedToFilesAndDevicesAlike) {
    std::FILE* file = std::fopen(SettingsFile("out.txt").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("line\r\n", file);
    EXPECT_TRUE(platform::FlushFileToDisk(file));
    EXPECT_EQ(ReadText(SettingsFile("out.txt")), "line\r\n") << "on disk before the close";
    std::fclose(file);
    std::FILE* device = std::fopen("NUL", "wb");
    ASSERT_NE(device, nullptr);
    std::fputs("x", device);
    EXPECT_TRUE(platform::FlushFileToDisk(device));
    std::fclose(device);
    EXPECT_FALSE(platform::FlushFileToDisk(nullptr));
    EXPECT_TRUE(platform::SyncFolder(folder_.path()));
}

TEST(DefaultFoldersWindowsTest, TheProgramsFolderWhenWritableAndTheFixedDataFolder) {
    char exe[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, exe, MAX_PATH - 1);
    std::string own(exe);
    own.resize(own.find_last_of('\\'));
    EXPECT_EQ(platform::DefaultSettingsFolder(), own) << "a build folder can be written";
    EXPECT_EQ(platform::DefaultDataFolder(), "c:\\myData");
    EXPECT_EQ(DefaultTemplatePath(), "c:\\myData\\sn_timestamp.txt");
    EXPECT_EQ(JoinPath("c:\\myData", "2024_03"), "c:\\myData\\2024_03");
    EXPECT_EQ(JoinPath("c:\\", "x.txt"), "c:\\x.txt");
    EXPECT_EQ(JoinPath("", "x.txt"), "x.txt");
}
