// The X11 backend for real: a text editor started on the test's own X display (see
// tests/e2e/with-xvfb.sh), three formatted lines typed into it, and what the editor holds
// read back through the clipboard; and a synchronisation whose editor is closed after two
// lines. With PENDRA_TEST_WM set, that window manager runs too.
//
// Only processes this test started are ended, by their process id: the window manager,
// and the programs the dialog started (the test's own children).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/DesktopAutomation.h"
#include "support/AppFixture.h"
#include "support/Shell.h"
#include "support/X11WindowManager.h"
#include "sync/DecodedRecord.h"

extern char** environ;

namespace {
// Polls until the condition holds or the deadline passes; generous, since a loaded
// machine may take seconds to start an editor.
bool WaitUntil(const std::function<bool()>& condition, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The live children of this process (from /proc): the programs it started.
std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');  // the command name may hold spaces
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid() &&
            state != 'Z')
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.find(" Z ", close) == close + 1;
}

// Ends one process this test started: SIGTERM, then SIGKILL if it is still there after
// a generous wait.
void End(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!WaitUntil([&] { return Gone(pid); }, 10000)) ::kill(pid, SIGKILL);
}

// Whether `window` holds the keyboard focus (itself or a window inside it).
bool HasFocus(Display* display, Window window) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    while (focus != None && focus != PointerRoot && focus != root) {
        if (focus == window) return true;
        Window parentWindow = None, rootWindow = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, focus, &rootWindow, &parentWindow, &children, &count)) return false;
        if (children) XFree(children);
        focus = parentWindow;
    }
    return false;
}

bool Viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

class X11DesktopTest : public AppTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under tests/e2e/with-xvfb.sh)";
        if (std::system("command -v mousepad >/dev/null && command -v xdotool >/dev/null && "
                        "command -v xclip >/dev/null") != 0)
            GTEST_SKIP() << "mousepad, xdotool or xclip is missing";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "cannot open the display " << std::getenv("DISPLAY");
        AppTest::SetUp();
        // A desktop of the real kind, not the recording one.
        dlg_.reset();
        dlg_ = std::make_unique<CPendraDlg>(host_.get(), &devices_, &SystemDesktopAutomation());
        host_->SetDialog(dlg_.get());
        if (const char* wm = std::getenv("PENDRA_TEST_WM")) {
            ASSERT_FALSE(x11test::WindowManagerRunning(display_)) << "the display is not the test's own";
            char* argv[] = {const_cast<char*>(wm), nullptr};
            ASSERT_EQ(posix_spawnp(&windowManager_, wm, nullptr, nullptr, argv, environ), 0) << wm;
            ASSERT_TRUE(x11test::WaitForWindowManager(display_, 30000)) << wm << " did not take over the display";
        }
    }
    void TearDown() override {
        if (dlg_) AppTest::TearDown();
        for (pid_t child : Children())
            if (child != windowManager_) End(child);  // the editor the dialog started
        if (windowManager_ > 0) {
            ::kill(windowManager_, SIGTERM);
            ::waitpid(windowManager_, nullptr, 0);
        }
        if (display_) XCloseDisplay(display_);
    }

    // The editor's window that the dialog found, by the title the dialog looked for.
    Window EditorWindow() {
        CQVApp::SearchRecord record{dlg_->appTitle, 0};
        for (const auto& window : SystemDesktopAutomation().TopLevelWindows())
            if (!CQVApp::FindWindowProc(window, &record)) break;
        return static_cast<Window>(record.found);
    }

    Display* display_ = nullptr;
    pid_t windowManager_ = -1;
    // A desktop of a test's own that the dialog uses: it outlives the dialog's shutdown in
    // TearDown, which still calls it.
    std::unique_ptr<IDesktopAutomation> ownDesktop_;
};
}  // namespace

TEST_F(X11DesktopTest, TypesFormattedLinesIntoARealEditor) {
    ASSERT_TRUE(SystemDesktopAutomation().Available());
    ASSERT_EQ(dlg_->PrepareNotepad(), kResultOk) << "mousepad started and its window found";
    // The window exists before it is shown; activation only takes once it is shown, so
    // the destination is prepared again (as the next synchronisation would) once it is.
    const Window editor = EditorWindow();
    ASSERT_NE(editor, None);
    ASSERT_TRUE(WaitUntil([&] { return Viewable(display_, editor); }, 30000)) << "the editor's window is shown";
    ASSERT_TRUE(WaitUntil(
        [&] { return dlg_->PrepareNotepad() == kResultOk && WaitUntil([&] { return HasFocus(display_, editor); }, 1000); },
        30000))
        << "the editor's window has the keyboard focus";

    const int port = 3;
    for (auto& c : g_modelReply[port]) c = 0;
    StoreIdent(g_modelReply[port], reinterpret_cast<const uint8_t*>("QVAAS123"), 8);
    g_setAttachSerial[port] = '1';
    g_setAttachType[port] = '0';
    g_setAttachTime[port] = '0';
    g_setDataDelim[port] = '1';    // Tab: a Tab key stroke between the fields
    g_setOpt1033[port] = '0';
    std::string expected;
    // CR+LF gives one Return a line, and so does LF alone.
    for (const char delimiter : {'4', '2'}) {
        g_setRecordDelim[port] = delimiter;
        for (const char* data : {"4006381333931", "96385074", "SHELF-A-017"}) {
            g_recLength = static_cast<int32_t>(std::strlen(data));
            std::memcpy(g_recData, data, std::strlen(data) + 1);
            g_recKind[0] = 1;
            ASSERT_GT(dlg_->syncData.FormatLine(port), 0);
            ASSERT_TRUE(dlg_->TypeLine()) << "the editor took the line";
            expected += std::string("[S123]\t") + data + "\n";
        }
    }
    // The editor works through its key events in its own time: copy its text until it
    // holds everything typed, or the deadline passes.
    std::string held;
    WaitUntil(
        [&] {
            Shell("xdotool key ctrl+a ctrl+c");
            held = Shell("timeout 5 xclip -o -selection clipboard 2>/dev/null");
            return held == expected;
        },
        30000);
    EXPECT_EQ(held, expected);
}

namespace {
// The real desktop, with one fault: once `closeAfterPastes` pastes have been taken, the
// editor (this test's child, ended by its pid) is closed and its window is gone.
class EditorClosingDesktop : public IDesktopAutomation {
public:
    explicit EditorClosingDesktop(std::function<void()> close) : close_(std::move(close)) {}
    int closeAfterPastes = -1;

    bool Available() override { return real_.Available(); }
    WindowId FindWindowByTitle(const std::string& title) override { return real_.FindWindowByTitle(title); }
    std::vector<Window> TopLevelWindows() override { return real_.TopLevelWindows(); }
    void Activate(WindowId window) override { real_.Activate(window); }
    bool StartProgram(const std::string& program) override { return real_.StartProgram(program); }
    bool ProgramInstalled(const std::string& program) override { return real_.ProgramInstalled(program); }
    bool TrySetClipboard(const std::string& text) override { return real_.TrySetClipboard(text); }
    bool KeyDown(uint8_t vk) override { return real_.KeyDown(vk); }
    bool KeyUp(uint8_t vk) override { return real_.KeyUp(vk); }
    bool WindowExists(WindowId window) override { return real_.WindowExists(window); }
    bool WaitForPasteTaken(int ms) override {
        const bool taken = real_.WaitForPasteTaken(ms);
        if (taken && closeAfterPastes > 0 && --closeAfterPastes == 0) close_();
        return taken;
    }

private:
    IDesktopAutomation& real_ = SystemDesktopAutomation();
    std::function<void()> close_;
};
}  // namespace

TEST_F(X11DesktopTest, AnEditorClosedMidWayFailsTheSynchronisationAndErasesNothing) {
    Window editor = None;
    auto owned = std::make_unique<EditorClosingDesktop>([this, &editor] {
        for (pid_t child : Children())
            if (child != windowManager_) End(child);
        ASSERT_TRUE(WaitUntil([&] { return !SystemDesktopAutomation().WindowExists(editor); }, 30000))
            << "the editor's window is gone with it";
    });
    EditorClosingDesktop& desktop = *owned;
    ownDesktop_ = std::move(owned);
    dlg_.reset();
    dlg_ = std::make_unique<CPendraDlg>(host_.get(), &devices_, &desktop);
    host_->SetDialog(dlg_.get());

    auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234");
    std::vector<velsim::SimRecord> records(4);
    for (size_t i = 0; i < records.size(); ++i) records[i].data = {uint8_t('A' + i), uint8_t('0' + i)};
    sim.SetRecords(records);
    StartAndWaitForScan();

    // The editor runs, shown and focused, before the synchronisation finds it.
    ASSERT_EQ(dlg_->PrepareNotepad(), kResultOk) << "mousepad started and its window found";
    editor = EditorWindow();
    ASSERT_NE(editor, None);
    ASSERT_TRUE(SystemDesktopAutomation().WindowExists(editor));
    ASSERT_TRUE(WaitUntil([&] { return Viewable(display_, editor); }, 30000)) << "the editor's window is shown";
    ASSERT_TRUE(WaitUntil(
        [&] { return dlg_->PrepareNotepad() == kResultOk && WaitUntil([&] { return HasFocus(display_, editor); }, 1000); },
        30000))
        << "the editor's window has the keyboard focus";

    g_setDest[5] = kDestNotepad;
    g_setRecordDelim[5] = '1';  // CR: one paste and one Enter a line
    g_setClearMemory[5] = '1';
    g_setBurst[5] = '0';
    desktop.closeAfterPastes = 2;
    host_->ClearLogText();
    dlg_->SyncPort(5);

    const std::string log = Log();
    EXPECT_EQ(log.substr(0, log.find("\r\n") + 2), "VEL-Palu[1234]: Synchronization has started on and finished[4]\r\n");
    EXPECT_EQ(log.substr(log.find("\r\n") + 2),
              "ERROR: Cannot type the lines of VEL-Palu[1234] into NotePad (mousepad): its window was closed (at line 3)\r\n");
    EXPECT_EQ(sim.EraseCount(), 0);
    EXPECT_EQ(sim.Records().size(), 4u);
    EXPECT_TRUE(dlg_->AnySyncFailed());
}
