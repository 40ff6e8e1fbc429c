// End to end on a real Wayland desktop: a headless sway of the test's own (its own runtime
// folder and socket; run as uid 65534 when the test runs as root, since sway refuses root),
// a session bus beside it, and pendra-sync typing a simulated collector's records into the
// editor it starts (mousepad, as a Wayland client) for every record delimiter. The editor's
// text is read back through the clipboard and compared byte for byte with what the File
// destination writes for the same records, a Return for each line end. Also: a Wayland
// display that offers none of the protocols the typing needs fails the destination with one
// ERROR line that says what is missing (the wlroots protocols and a RemoteDesktop portal).
// Skipped where sway, mousepad or the tools are missing.
//
// Only processes this test started are ended, by their process id: the compositor, the bus,
// and the editor (its pid from the compositor's window tree).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "desktop/BusDaemon.h"
#include "e2e/EndToEndFixture.h"
#include "platform/linux/DesktopBackends.h"
#include "support/Shell.h"

namespace {
constexpr int kStartMs = 60000;
constexpr int kTypingMs = 120000;
constexpr uid_t kNobody = 65534;

// A text quoted for the shell: every byte as it is.
std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What an editor holds after the lines of a file were typed into it: each line end (CR,
// LF or CR+LF) one Return, every other byte as it is.
std::string AsTyped(const std::string& file) {
    std::string typed;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\r') {
            typed += '\n';
            if (i + 1 < file.size() && file[i + 1] == '\n') ++i;
        } else {
            typed += file[i];
        }
    }
    return typed;
}
}  // namespace

class WaylandEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        // The runtime folder: the compositor's user owns it (root can still reach into it).
        char runtime[] = "/tmp/pendra-wayland-XXXXXX";
        ASSERT_NE(::mkdtemp(runtime), nullptr);
        runtime_ = runtime;
        ::chmod(runtime, 0700);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(runtime, kNobody, kNobody), 0);
        }
    }
    void TearDown() override {
        EndEditor();
        if (sway_ && sway_->Running()) {
            sway_->Signal(SIGTERM);
            sway_->Wait(20000);
        }
        sway_.reset();
        if (bus_ && bus_->Running()) {
            bus_->Signal(SIGTERM);
            bus_->Wait(20000);
        }
        bus_.reset();
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }

    // Starts the compositor and the bus; false (with the reason in `why`) when a tool is missing.
    bool StartDesktop(std::string* why) {
        for (const char* tool : {"sway", "swaymsg", "mousepad", "wl-paste", "dbus-daemon"})
            if (FindProgram(tool).empty()) {
                *why = std::string(tool) + " is not installed";
                return false;
            }
        if (::geteuid() == 0 && FindProgram("setpriv").empty()) {
            *why = "setpriv is not installed (sway refuses to run as root)";
            return false;
        }
        const std::string config = runtime_ + "/sway.conf";
        std::ofstream(config) << "xwayland disable\noutput HEADLESS-1 resolution 1280x800\n";
        ::chmod(config.c_str(), 0644);
        std::vector<std::string> args = {"-c", config};
        std::string program = FindProgram("sway");
        if (::geteuid() == 0) {
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
            program = FindProgram("setpriv");
        }
        sway_ = std::make_unique<ChildProcess>(
            program, args, Out("sway.out"),
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_, "WLR_BACKENDS=headless",
                                     "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "WAYLAND_DISPLAY=",
                                     "DISPLAY=", "HOME=" + runtime_});
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
                    const std::string name = entry.path().filename();
                    if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
                        socket_ = name;
                    if (name.rfind("sway-ipc.", 0) == 0) ipc_ = entry.path();
                }
                return (!socket_.empty() && !ipc_.empty()) || !sway_->Running();
            },
            kStartMs));
        if (socket_.empty() || ipc_.empty() || !sway_->Running()) {
            ADD_FAILURE() << "sway did not start: " << sway_->Output();
            return false;
        }
        std::string address, busProblem;
        bus_ = StartBusDaemon(runtime_, runtime_ + "/bus", &address, &busProblem);
        if (!bus_) {
            ADD_FAILURE() << busProblem;
            return false;
        }
        return true;
    }

    // A client's environment on this desktop. GDK_BACKEND=x11 is what a user's setting could
    // be: Pendra must start its editor as a Wayland client all the same.
    std::vector<std::string> ClientEnvironment() const {
        return {"HOME=" + home_,
                "XDG_RUNTIME_DIR=" + runtime_,
                "WAYLAND_DISPLAY=" + socket_,
                "DISPLAY=",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus",
                "NO_AT_BRIDGE=1",
                "GSETTINGS_BACKEND=memory",
                "GDK_BACKEND=x11"};
    }
    std::unique_ptr<ChildProcess> StartPendraOnWayland(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--folder", config_, "--assume-yes"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(PENDRA_SYNC_BIN, all, Out("pendra.out"), ClientEnvironment());
    }
    std::string ClientCommand(const std::string& command) const {
        std::string line = "env";
        for (const auto& e : ClientEnvironment()) line += " " + Quoted(e);
        return line + " " + command;
    }

    // The process id of the window with `appId` in the compositor's tree; 0 when none.
    pid_t WindowPid(const std::string& appId) {
        const std::string tree = Shell("swaymsg -s " + Quoted(ipc_) + " -t get_tree -r 2>/dev/null");
        // In a window's object of the tree its "pid" comes before its "app_id".
        for (const char* form : {"\"app_id\": \"", "\"app_id\":\""}) {
            const size_t app = tree.find(form + appId + "\"");
            if (app == std::string::npos) continue;
            const size_t pid = tree.rfind("\"pid\":", app);
            if (pid == std::string::npos || tree.find_first_of("{}", pid) < app) return 0;
            return static_cast<pid_t>(std::atol(tree.c_str() + pid + 6));  // atol skips the space
        }
        return 0;
    }
    std::string AppIds() {
        return Shell("swaymsg -s " + Quoted(ipc_) + " -t get_tree -r 2>/dev/null | grep '\"app_id\"'");
    }

    // Ends the editor Pendra started for this test, by the pid of its window.
    void EndEditor() {
        if (!sway_ || !sway_->Running()) return;
        const pid_t editor = WindowPid("mousepad");
        if (editor <= 0) return;
        ::kill(editor, SIGTERM);
        if (!WaitFor([&] { return ::kill(editor, 0) != 0; }, 20000)) ::kill(editor, SIGKILL);
    }

    // The whole text of the window of `program`, copied with `keys` (Ctrl held) from a
    // keyboard of the test's own and read from the clipboard, until `done` holds for it or
    // the deadline passes.
    std::string CopiedText(const std::string& program, const std::vector<uint8_t>& keys,
                           const std::function<bool(const std::string&)>& done, int ms = 30000) {
        SetEnvironment("XDG_RUNTIME_DIR", runtime_.c_str());
        SetEnvironment("WAYLAND_DISPLAY", socket_.c_str());
        auto desktop = MakeWaylandDesktop();
        std::string held;
        WaitFor(
            [&] {
                if (!desktop->Available()) return false;
                const WindowId window = desktop->FindWindowOfProgram(program);
                if (window == 0) return false;
                desktop->Activate(window);
                bool sent = desktop->KeyDown(kVkControl);
                for (uint8_t key : keys) sent = sent && desktop->KeyDown(key) && desktop->KeyUp(key);
                sent = desktop->KeyUp(kVkControl) && sent;
                if (!sent) return false;
                held = Shell(ClientCommand("timeout 10 wl-paste -n -t 'text/plain;charset=utf-8' 2>/dev/null"));
                return done(held);
            },
            ms);
        return held;
    }

    std::string runtime_, socket_, ipc_;
    std::unique_ptr<ChildProcess> sway_, bus_;
};

TEST_F(WaylandEndToEndTest, EveryRecordDelimiterTypedIntoARealEditorReadsBackAsTheFileHasIt) {
    std::string why;
    if (!StartDesktop(&why)) GTEST_SKIP() << why;
    // Shifted characters, a field of every printable kind, a long record, an application
    // record whose status follows as a field of its own.
    const std::vector<SimRecord> records = {
        Normal("SHELF-A-017", 6), Normal("Ab!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", 1),
        Normal(std::string(180, 'L') + "-END", 0), App("LOT-7731-X", 0x81)};
    auto settings = [&](char destination, char recordDelimiter) {
        return [&, destination, recordDelimiter](int s) {
            g_setDest[s] = destination;
            g_setPath.Set(s, Out("lines.txt"));
            g_setAttachSerial[s] = '1';
            g_setAttachTime[s] = '1';
            g_setAttachType[s] = '1';
            g_setDataDelim[s] = '1';  // Tab
            g_setRecordDelim[s] = recordDelimiter;
        };
    };
    auto& sim = StartSim(31, "QuorVex VEL USB collector", "QVAA000031", "V1.0023", records);
    (void)sim;
    std::string expected;
    for (const char recordDelimiter : {'4', '1', '2', '3', '0'}) {
        SCOPED_TRACE(std::string("record delimiter ") + recordDelimiter);
        // The lines, written into a file first.
        std::filesystem::remove(Out("lines.txt"));
        WriteDeviceSettings("QVAA000031", settings('0', recordDelimiter));
        {
            auto pendra = StartPendra({"--sync-all"});
            ASSERT_EQ(pendra->Wait(60000), 0) << pendra->Output();
        }
        const std::string file = ReadText(Out("lines.txt"));
        ASSERT_FALSE(file.empty());
        expected += AsTyped(file);
        // The same records typed into the editor, which the first run starts.
        WriteDeviceSettings("QVAA000031", settings('2', recordDelimiter));
        auto pendra = StartPendraOnWayland({"--sync-all"});
        ASSERT_EQ(pendra->Wait(kTypingMs), 0) << pendra->Output();
        EXPECT_NE(pendra->Output().find("Synchronization has started on and finished[4]"), std::string::npos)
            << pendra->Output();
        EXPECT_EQ(pendra->Output().find("ERROR"), std::string::npos) << pendra->Output();
    }
    ASSERT_NE(WindowPid("mousepad"), 0) << "the editor runs as a Wayland client; windows:\n" << AppIds();
    EXPECT_EQ(CopiedText("mousepad", {'A', 'C'}, [&](const std::string& text) { return text == expected; }),
              expected);
}

namespace {
// A Wayland display with a seat and nothing else, as a desktop that lets no program type
// into another's window: served on its own thread, in the test's runtime folder.
class BareCompositor {
public:
    explicit BareCompositor(const std::string& runtime) {
        SetEnvironment("XDG_RUNTIME_DIR", runtime.c_str());
        display_ = wl_display_create();
        wl_global_create(display_, &wl_seat_interface, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
        if (const char* name = wl_display_add_socket_auto(display_)) socket = name;
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                wl_event_loop_dispatch(loop, 50);
                wl_display_flush_clients(display_);
            }
        });
    }
    ~BareCompositor() {
        stop_ = true;
        thread_.join();
        wl_display_destroy(display_);
    }
    std::string socket;

private:
    wl_display* display_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
}  // namespace

TEST_F(WaylandEndToEndTest, ADesktopWithoutTheProtocolsFailsWithOneLineThatSaysWhatIsMissing) {
    BareCompositor compositor(runtime_);
    ASSERT_FALSE(compositor.socket.empty());
    socket_ = compositor.socket;
    WriteDeviceSettings("QVAA000031", [&](int s) { g_setDest[s] = '2'; });
    auto& sim = StartSim(31, "QuorVex VEL USB collector", "QVAA000031", "V1.0023", {Normal("SHELF-A-017")});
    (void)sim;
    auto pendra = StartPendraOnWayland({"--sync-all"});
    pendra->Wait(60000);
    const std::string out = pendra->Output();
    std::vector<std::string> errors;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ERROR: ", 0) == 0) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << out;
    for (const char* named : {"zwlr_foreign_toplevel_manager_v1", "zwp_virtual_keyboard_manager_v1",
                              "zwlr_data_control_manager_v1", "RemoteDesktop portal", "File destination"})
        EXPECT_NE(errors[0].find(named), std::string::npos) << named << " in: " << errors[0];
    EXPECT_EQ(errors[0].find("wl_seat"), std::string::npos) << "the seat is there: " << errors[0];
}

TEST_F(WaylandEndToEndTest, KeysForAClosedWindowOrALostCompositorAreFailuresNotDeliveries) {
    std::string why;
    if (!StartDesktop(&why)) GTEST_SKIP() << why;
    std::vector<std::string> environment = ClientEnvironment();
    for (auto& entry : environment)
        if (entry.rfind("GDK_BACKEND=", 0) == 0) entry = "GDK_BACKEND=wayland";
    ChildProcess editor(FindProgram("mousepad"), {}, Out("mousepad.out"), environment);
    ASSERT_TRUE(editor.Started());
    SetEnvironment("XDG_RUNTIME_DIR", runtime_.c_str());
    SetEnvironment("WAYLAND_DISPLAY", socket_.c_str());
    auto desktop = MakeWaylandDesktop();
    ASSERT_TRUE(desktop->Available()) << desktop->UnavailableReason();
    WindowId window = 0;
    ASSERT_TRUE(WaitFor([&] { return (window = desktop->FindWindowOfProgram("mousepad")) != 0; }, kStartMs))
        << editor.Output();
    desktop->Activate(window);
    EXPECT_TRUE(desktop->KeyDown(kVkTab));
    EXPECT_TRUE(desktop->KeyUp(kVkTab));
    EXPECT_FALSE(desktop->KeyDown(0x0A)) << "no key carries a line feed";
    ASSERT_TRUE(desktop->TrySetClipboard("SHELF-A-017"));

    // The window goes away: its keys and its paste are not delivered.
    editor.Signal(SIGKILL);
    editor.Wait(20000);
    ASSERT_TRUE(WaitFor([&] { return !desktop->WindowExists(window); }, 20000));
    EXPECT_FALSE(desktop->KeyDown(kVkTab));
    EXPECT_FALSE(desktop->WaitForPasteTaken(1000));

    // The compositor goes away: nothing is sent, and the desktop says why it is not there.
    sway_->Signal(SIGTERM);
    ASSERT_GE(sway_->Wait(20000), 0);
    EXPECT_FALSE(desktop->KeyDown(kVkTab));
    EXPECT_FALSE(desktop->TrySetClipboard("BOX-12B"));
    EXPECT_FALSE(desktop->Available());
    EXPECT_NE(desktop->UnavailableReason().find("cannot connect to the Wayland display"), std::string::npos)
        << desktop->UnavailableReason();
}

namespace {
// The lines of a text with CR+LF or LF line ends, each cut into its Tab-separated cells,
// without the empty cells at a row's end (a copied range is as wide as its widest row).
std::vector<std::vector<std::string>> Grid(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            cells.push_back(line.substr(start, tab - start));
        cells.push_back(line.substr(start));
        while (cells.size() > 1 && cells.back().empty()) cells.pop_back();
        rows.push_back(cells);
    }
    return rows;
}
}  // namespace

// The spreadsheet as a Wayland client (its GTK 3 plug-in), started by the test on a fresh
// profile as the X11 test starts it; pendra-sync finds its window by its app id.
TEST_F(WaylandEndToEndTest, EveryLineLandsInARowOfItsOwnInCalcAndEveryTabInTheNextCell) {
    constexpr const char* kSoffice = "/usr/lib/libreoffice/program/soffice.bin";
    constexpr int kCalcStartMs = 180000;
    std::string why;
    if (!std::filesystem::exists(kSoffice) ||
        !std::filesystem::exists("/usr/lib/libreoffice/program/libvclplug_gtk3lo.so"))
        GTEST_SKIP() << "LibreOffice Calc with its GTK 3 plug-in (libreoffice-gtk3) is not installed";
    if (!StartDesktop(&why)) GTEST_SKIP() << why;
    const std::vector<SimRecord> records = {Normal("SHELF-A-017", 6), Normal("BOX-12B", 1),
                                            App("LOT-7731-X", 0x81), Normal("PALLET 9 NORTH", 0)};
    auto settings = [&](char destination) {
        return [&, destination](int s) {
            g_setDest[s] = destination;
            g_setPath.Set(s, Out("lines.txt"));
            g_setAttachSerial[s] = '1';
            g_setAttachTime[s] = '1';
            g_setAttachType[s] = '1';
            g_setDataDelim[s] = '1';    // Tab
            g_setRecordDelim[s] = '4';  // CR+LF
        };
    };
    WriteDeviceSettings("QVAA000031", settings('0'));
    auto& sim = StartSim(31, "QuorVex VEL USB collector", "QVAA000031", "V1.0023", records);
    (void)sim;
    {
        auto pendra = StartPendra({"--sync-all"});
        ASSERT_EQ(pendra->Wait(60000), 0) << pendra->Output();
    }
    const auto expected = Grid(ReadText(Out("lines.txt")));
    ASSERT_EQ(expected.size(), records.size());

    // A profile that shows no tip or welcome dialog. On a new profile the office first sets
    // it up and ends asking for a restart (81).
    const std::string profile = folder_.path() + "/calc-profile";
    std::filesystem::create_directories(profile + "/user");
    std::ofstream(profile + "/user/registrymodifications.xcu")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
           "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"ShowTipOfTheDay\" "
           "oor:op=\"fuse\"><value>false</value></prop></item>\n"
           "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" "
           "oor:op=\"fuse\"><value>false</value></prop></item>\n"
           "</oor:items>\n";
    std::vector<std::string> environment = ClientEnvironment();
    for (auto& entry : environment)
        if (entry.rfind("GDK_BACKEND=", 0) == 0) entry = "GDK_BACKEND=wayland";
    environment.push_back("SAL_USE_VCLPLUGIN=gtk3");
    std::unique_ptr<ChildProcess> calc;
    for (int attempt = 0; attempt < 3; ++attempt) {
        calc = std::make_unique<ChildProcess>(
            kSoffice,
            std::vector<std::string>{"-env:UserInstallation=file://" + profile, "--calc", "--norestore", "--nologo",
                                     "--nolockcheck"},
            Out("calc.out"), environment);
        ASSERT_TRUE(calc->Started());
        ASSERT_TRUE(WaitFor([&] { return WindowPid("libreoffice-calc") != 0 || !calc->Running(); }, kCalcStartMs))
            << "no Calc window: " << calc->Output() << "\nwindows:\n" << AppIds();
        if (calc->Running() || calc->Wait(0) != 81) break;
    }
    ASSERT_TRUE(calc->Running()) << calc->Output();

    WriteDeviceSettings("QVAA000031", settings('1'));
    auto pendra = StartPendraOnWayland({"--sync-all"});
    ASSERT_EQ(pendra->Wait(kTypingMs), 0) << pendra->Output();
    EXPECT_NE(pendra->Output().find("Synchronization has started on and finished[4]"), std::string::npos)
        << pendra->Output();
    const std::string copied = CopiedText(
        "libreoffice --calc", {'A', 'C'}, [&](const std::string& text) { return Grid(text).size() >= expected.size(); },
        60000);
    const auto cells = Grid(copied);
    ASSERT_EQ(cells.size(), expected.size()) << "one row a line; Calc holds:\n" << copied;
    for (size_t r = 0; r < expected.size(); ++r)
        EXPECT_EQ(cells[r], expected[r]) << "row " << r + 1 << "; Calc holds:\n" << copied;

    calc->Signal(SIGTERM);
    if (calc->Wait(30000) < 0) ADD_FAILURE() << "Calc did not end on SIGTERM; it was killed";
}
