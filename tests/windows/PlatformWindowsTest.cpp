// The Windows platform layer under Wine: port discovery over devices registered in the Ports
// setup class, device-change messages reaching the hot-plug monitor, and the settings
// storage (atomic replacement, flushing, the default folders).
#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <string>
#include <mutex>
#include <vector>

#include "PortRegistry.h"
#include "device/PortTables.h"
#include "platform/windows/HotPlugMonitorWindows.h"
#include "ports/QVPort.h"
#include "platform/windows/SettingsFolderWindows.h"
#include "platform/windows/WideText.h"
#include "settings/SettingsStorage.h"
#include "support/SettingsFixture.h"
#include "support/TempFolder.h"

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

namespace {

// A folder name in two scripts beside the ANSI code page's.
const std::string kNonAnsiName = "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe7\x8e\x8b";  // "Zażółć 王"
const std::wstring kNonAnsiWide = L"Za\u017c\u00f3\u0142\u0107 \u738b";

bool WideFileExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}


}  // namespace

TEST(DefaultFoldersWindowsTest, AppDataWithoutPortableMarkAndTheFixedDataFolder) {
    wchar_t appData[MAX_PATH] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH), 0u);
    // No portable.ini beside the test program, so its writable build folder is not used.
    EXPECT_EQ(platform::DefaultSettingsFolder(), JoinPath(platform::Utf8(appData), "Pendra"));
    EXPECT_EQ(platform::DefaultDataFolder(), "c:\\myData");
    EXPECT_EQ(DefaultTemplatePath(), "c:\\myData\\sn_timestamp.txt");
    EXPECT_EQ(JoinPath("c:\\myData", "2024_03"), "c:\\myData\\2024_03");
    EXPECT_EQ(JoinPath("c:\\", "x.txt"), "c:\\x.txt");
    EXPECT_EQ(JoinPath("", "x.txt"), "x.txt");
}

// Where the settings live for a copy of the programs, in folders named beyond the ANSI code
// page: the portable mark decides; an installed copy takes an older version's settings
// files along once, and leaves newer ones and other files alone.
TEST(SettingsFolderChoiceWindowsTest, ThePortableMarkDecidesAndOlderSettingsMoveOnce) {
    TempFolder root;
    const std::string programs = root.File(kNonAnsiName);
    const std::string appData = root.File("roaming " + kNonAnsiName);
    ASSERT_TRUE(platform::CreatePrivateFolder(programs));
    ASSERT_TRUE(platform::CreatePrivateFolder(appData));
    const std::string settings = JoinPath(appData, "Pendra");
    std::vector<std::string> notices;
    const auto note = [&](const std::string& text) { notices.push_back(text); };

    // Installed, nothing of an older version: %APPDATA%\Pendra, nothing said.
    EXPECT_EQ(platform::ChooseSettingsFolder(programs, appData, note), settings);
    EXPECT_TRUE(notices.empty());

    // An older version's files beside the programs; a newer common.vel already in place.
    for (const char* name : {"common.vel", "QVBAA1B2C3.vel", "archive.db", "archive.conf", "central.conf", "pendra.exe"})
        WriteBytes(JoinPath(programs, name), {'o', 'l', 'd'});
    ASSERT_TRUE(platform::CreatePrivateFolder(settings));
    WriteBytes(JoinPath(settings, "common.vel"), {'n', 'e', 'w'});
    EXPECT_EQ(platform::ChooseSettingsFolder(programs, appData, note), settings);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("moved from " + programs + " to " + settings + " (4 files)"), std::string::npos)
        << notices[0];
    for (const char* name : {"QVBAA1B2C3.vel", "archive.db", "archive.conf", "central.conf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadText(JoinPath(settings, name)), "old");
        EXPECT_FALSE(FileExists(JoinPath(programs, name)));
    }
    EXPECT_EQ(ReadText(JoinPath(settings, "common.vel")), "new") << "the newer one is kept";
    EXPECT_TRUE(FileExists(JoinPath(programs, "pendra.exe"))) << "only settings files move";
    EXPECT_FALSE(FileExists(JoinPath(settings, "pendra.exe")));
    EXPECT_TRUE(WideFileExists(platform::WidePath(root.path()) + L"\\roaming " + kNonAnsiWide + L"\\Pendra\\QVBAA1B2C3.vel"))
        << "the folder has its own name, not one in the ANSI code page";

    // Once: what is left is not moved again nor told again.
    EXPECT_EQ(platform::ChooseSettingsFolder(programs, appData, note), settings);
    EXPECT_EQ(notices.size(), 1u);

    // Portable: the programs' own folder, whatever is in %APPDATA%.
    WriteBytes(JoinPath(programs, platform::kPortableMarkName), {});
    EXPECT_EQ(platform::ChooseSettingsFolder(programs, appData, note), programs);
    EXPECT_EQ(notices.size(), 1u);
}

// The archive's journal files of an older version go with its archive only: never to join an
// archive the new folder already has, nor on a later start that finds the old ones again.
TEST(SettingsFolderChoiceWindowsTest, AnArchivesJournalsGoWithItOnly) {
    TempFolder root;
    const std::string programs = root.File("programs"), appData = root.File("roaming");
    const std::string settings = JoinPath(appData, "Pendra");
    ASSERT_TRUE(platform::CreatePrivateFolder(programs));
    ASSERT_TRUE(platform::CreatePrivateFolder(settings));
    std::vector<std::string> notices;
    const auto note = [&](const std::string& text) { notices.push_back(text); };
    const char* const journals[] = {"archive.db-wal", "archive.db-shm", "archive.db-journal"};

    // The new folder has an archive of its own: the older one and its journals stay.
    WriteBytes(JoinPath(settings, "archive.db"), {'n', 'e', 'w'});
    WriteBytes(JoinPath(programs, "archive.db"), {'o', 'l', 'd'});
    for (const char* name : journals) WriteBytes(JoinPath(programs, name), {'o', 'l', 'd'});
    EXPECT_EQ(platform::ChooseSettingsFolder(programs, appData, note), settings);
    EXPECT_TRUE(notices.empty()) << notices[0];
    EXPECT_EQ(ReadText(JoinPath(settings, "archive.db")), "new");
    for (const char* name : journals) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FileExists(JoinPath(settings, name)));
        EXPECT_TRUE(FileExists(JoinPath(programs, name)));
    }

    // Without one there, the older archive moves with its journals.
    ASSERT_TRUE(::DeleteFileW(platform::WidePath(JoinPath(settings, "archive.db")).c_str()));
    EXPECT_EQ(platform::ChooseSettingsFolder(programs, appData, note), settings);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("(4 files)"), std::string::npos) << notices[0];
    EXPECT_EQ(ReadText(JoinPath(settings, "archive.db")), "old");
    for (const char* name : journals) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadText(JoinPath(settings, name)), "old");
    }
}

// Files and folders named beyond the ANSI code page are made, written, replaced and read
// under their own names.
TEST(UnicodePathsWindowsTest, FilesInAFolderOfAnotherScriptKeepTheirNames) {
    TempFolder root;
    const std::string folder = JoinPath(root.File(kNonAnsiName), "2024_03");
    ASSERT_TRUE(platform::CreatePrivateFolder(folder));
    const std::wstring wideFolder = platform::WidePath(root.path()) + L"\\" + kNonAnsiWide + L"\\2024_03";
    const DWORD attributes = ::GetFileAttributesW(wideFolder.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);

    const std::string settings = JoinPath(folder, kNonAnsiName + ".vel");
    ASSERT_TRUE(platform::WriteFileAtomically(settings, "abc", 3));
    EXPECT_TRUE(WideFileExists(wideFolder + L"\\" + kNonAnsiWide + L".vel"));
    EXPECT_EQ(ReadText(settings), "abc");

    std::string why;
    const std::string lines = JoinPath(folder, "lines " + kNonAnsiName + ".txt");
    std::FILE* file = platform::OpenFile(lines, platform::FileOpenMode::CreateNew, false, &why);
    ASSERT_NE(file, nullptr) << why;
    std::fputs("4006381333931\r\n", file);
    std::fclose(file);
    EXPECT_TRUE(WideFileExists(wideFolder + L"\\lines " + kNonAnsiWide + L".txt"));
    file = platform::OpenFile(lines, platform::FileOpenMode::AppendExisting, false, &why);
    ASSERT_NE(file, nullptr) << why;
    std::fputs("96385074\r\n", file);
    std::fclose(file);
    EXPECT_EQ(ReadText(lines), "4006381333931\r\n96385074\r\n");
    EXPECT_EQ(platform::OpenFile(folder, platform::FileOpenMode::Read, false, &why), nullptr);
    EXPECT_EQ(why, "it is a folder");
    ASSERT_TRUE(platform::ReplaceFileWith(lines, settings));
    EXPECT_EQ(ReadText(settings), "4006381333931\r\n96385074\r\n");

    EXPECT_EQ(platform::PathText(platform::FsPath(folder)), folder);
    EXPECT_EQ(platform::PathText(platform::FsPath(folder).parent_path()), root.File(kNonAnsiName));
}

// A path of an older settings file, in the ANSI code page, still names its folder.
TEST(UnicodePathsWindowsTest, AnAnsiPathOfAnOlderSettingsFileIsReadInItsCodePage) {
    const std::string ansi = "c:\\M\xfcller";  // "Müller" in Windows-1252, Wine's default
    if (::GetACP() != 1252) GTEST_SKIP() << "the prefix's ANSI code page is " << ::GetACP();
    EXPECT_EQ(platform::Utf8Path(ansi), "c:\\M\xc3\xbcller");
    EXPECT_EQ(platform::PathText(platform::FsPath(ansi)), "c:\\M\xc3\xbcller");
    EXPECT_EQ(platform::Utf8Path("c:\\M\xc3\xbcller"), "c:\\M\xc3\xbcller") << "UTF-8 stays as it is";
}
