// The programs' start: the default-folder question at a terminal and without one, an
// explicit settings folder that does not exist, pendra-sync's line ends, and the window
// program's own command line, and one window per settings folder.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "e2e/EndToEndFixture.h"

namespace {

double TimeScale() {
    const char* scale = std::getenv("PENDRA_TEST_TIME_SCALE");
    return scale ? std::max(1.0, std::atof(scale)) : 1.0;
}

// A pseudo-terminal whose other side is the program's standard input: the test types.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            const char* name = ::ptsname(master_);
            if (name) path_ = name;
        }
    }
    ~Terminal() {
        if (master_ >= 0) ::close(master_);
    }
    const std::string& Path() const { return path_; }
    bool Type(const std::string& text) {
        return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    int master_ = -1;
    std::string path_;
};

enum class Input { Terminal, NoTerminal };
enum class Ending { Exits, Stopped };

struct PromptCase {
    std::string name;
    Input input;
    bool assumeYes;
    std::string typed;     // typed once the question is asked
    Ending ending;
    bool created;          // ~/myData made, the records delivered into it
    std::string said;      // what the question's line says
};

class PromptTest : public EndToEndTest, public testing::WithParamInterface<PromptCase> {};

std::string CaseName(const std::string& text) {
    std::string name;
    for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace

// The default destination's folder ~/myData is missing: pendra-sync asks whether to make it.
TEST_P(PromptTest, TheFolderQuestionIsAskedAtATerminalOnly) {
    const PromptCase& c = GetParam();
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {Normal("4006381333931")});
    Terminal terminal;
    ASSERT_FALSE(terminal.Path().empty());
    std::vector<std::string> args = {"--folder", config_, "--sync-all"};
    if (c.assumeYes) args.push_back("--assume-yes");
    ChildProcess pendra(PENDRA_SYNC_BIN, args, Out("pendra.out"), {"HOME=" + home_},
                        c.input == Input::Terminal ? terminal.Path() : "/dev/null");
    const std::string question = "Do you want to create it now?";
    if (c.input == Input::Terminal) {
        ASSERT_TRUE(WaitFor([&] { return pendra.Output().find(question + " [y/N] ") != std::string::npos; }, 30000))
            << pendra.Output();
        // It waits for the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(pendra.Running()) << pendra.Output();
        if (c.ending == Ending::Stopped) {
            const auto asked = std::chrono::steady_clock::now();
            pendra.Signal(SIGTERM);
            EXPECT_EQ(pendra.Wait(30000), 1) << pendra.Output();
            EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
                      2.0 * TimeScale());
        } else {
            ASSERT_TRUE(terminal.Type(c.typed));
        }
    }
    const int status = pendra.Wait(30000);
    const std::string output = pendra.Output();
    if (c.ending == Ending::Exits) {
        EXPECT_EQ(status, c.created ? 0 : 1) << output;
    }
    EXPECT_NE(output.find(question + c.said), std::string::npos) << output;
    EXPECT_EQ(std::filesystem::exists(home_ + "/myData"), c.created) << output;
    EXPECT_EQ(ReportOf(5, 0).find("records 0\n"), std::string::npos) << "never erased";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PromptTest,
    testing::Values(PromptCase{"terminal yes", Input::Terminal, false, "Y\n", Ending::Exits, true, " [y/N] "},
                    PromptCase{"terminal no", Input::Terminal, false, "n\n", Ending::Exits, false, " [y/N] "},
                    PromptCase{"terminal asked again", Input::Terminal, false, "maybe\nyes\n", Ending::Exits, true,
                               " [y/N] Please answer y or n. [y/N] "},
                    PromptCase{"terminal stopped", Input::Terminal, false, "", Ending::Stopped, false, " [y/N] "},
                    PromptCase{"no terminal", Input::NoTerminal, false, "", Ending::Exits, false,
                               " No (no terminal to ask; --assume-yes answers yes)"},
                    PromptCase{"assume yes", Input::NoTerminal, true, "", Ending::Exits, true,
                               " Yes (--assume-yes)"}),
    [](const testing::TestParamInfo<PromptCase>& info) { return CaseName(info.param.name); });

// An explicit settings folder must exist; only the default one is made on first use.
TEST_F(EndToEndTest, ASettingsFolderThatDoesNotExistIsAnError) {
    struct Case {
        std::string name;
        std::vector<std::string> args;  // "@" stands for the missing folder's path
        std::string folder;             // the folder given (under the test's folder)
        int status;
        std::string message;
        bool created;
    };
    const Case cases[] = {
        {"mistyped", {"--sync-all", "--folder", "@"}, "typo", 2,
         "does not exist; check the path, or give --assume-yes to create it", false},
        {"mistyped, watching", {"--watch", "--folder", "@"}, "typo", 2, "does not exist", false},
        {"made when asked", {"--sync-all", "--assume-yes", "--folder", "@"}, "new", 2,
         "created the settings folder", true},
        {"its parent missing", {"--sync-all", "--assume-yes", "--folder", "@"}, "no-parent/new", 2,
         "nor does the folder", false},
        {"read only", {"--history", "--assume-yes", "--folder", "@"}, "typo", 2, "does not exist", false},
        {"default folder", {"--sync-all"}, "xdg/pendra", 2, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Out("folders-" + std::to_string(&c - cases) + "/" + c.folder);
        std::filesystem::create_directories(Out("folders-" + std::to_string(&c - cases)));
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "@" ? folder : a);
        const std::string xdg = Out("folders-" + std::to_string(&c - cases) + "/xdg");
        ChildProcess pendra(PENDRA_SYNC_BIN, args, Out("pendra.out"), {"HOME=" + home_, "XDG_CONFIG_HOME=" + xdg});
        EXPECT_EQ(pendra.Wait(30000), c.status) << pendra.Output();
        EXPECT_NE(pendra.Output().find(c.message), std::string::npos) << pendra.Output();
        EXPECT_EQ(std::filesystem::exists(folder), c.created) << pendra.Output();
        // A folder made is a settings folder from then on.
        if (c.created) {
            EXPECT_TRUE(std::filesystem::exists(folder + "/common.vel"));
        }
    }
}

// On Linux a log line ends in LF, for grep, awk and the journal; the delivered lines keep
// the line end their settings give.
TEST_F(EndToEndTest, LogLinesEndInALineFeed) {
    const std::vector<SimRecord> records = {Normal("4006381333931"), Normal("96385074")};
    WriteCommonSettings([&](int s) { g_setPath.Set(s, Out("out.txt")); });
    StartSim(5, "QuorVex VEL USB collector", "QVBAA1B2C3", "V1.0025", records);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 0) << pendra->Output();
    const std::string output = pendra->Output();
    EXPECT_NE(output.find("\nVEL-Nori[A1B2C3]: Connected to COM5\n"), std::string::npos) << output;
    EXPECT_NE(output.find("VEL-Nori[A1B2C3]: Synchronization has started on and finished[2]\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find('\r'), std::string::npos) << output;
    EXPECT_EQ(ReadText(Out("out.txt")), DefaultLines(records));
}

#ifdef PENDRA_GUI_BIN
// The window program's own command line, answered without a window; without a display it
// says so instead of aborting.
TEST_F(EndToEndTest, TheWindowProgramsCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: pendra [Qt options]"},
        {{"--version"}, 0, "pendra 1.03"},
        {{"--bogus"}, 64, "pendra: unknown option --bogus (see --help)"},
        {{"notes.txt"}, 64, "pendra: unknown argument notes.txt"},
        {{"-style"}, 64, "pendra: -style needs a value"},
        {{}, 1, "pendra: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {{"-style", "Fusion"}, 1, "pendra: no display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // No display at all: --help must not need one, nor open a window.
        ChildProcess pendra(PENDRA_GUI_BIN, c.args, Out("pendra.out"),
                            {"HOME=" + home_, "XDG_CONFIG_HOME=" + Out("xdg"), "DISPLAY=", "WAYLAND_DISPLAY=",
                             "QT_QPA_PLATFORM="});
        EXPECT_EQ(pendra.Wait(30000), c.status) << pendra.Output();
        EXPECT_NE(pendra.Output().find(c.message), std::string::npos) << pendra.Output();
    }
}

// One window per settings folder: a second start on the folder brings the open window to
// the front and ends; beside a window that does not answer it opens none; another folder
// gets a window of its own; a socket left by a window that was killed is taken over. Offscreen, each window in its own process.
TEST_F(EndToEndTest, ASecondStartOnTheSameSettingsFolderRaisesTheFirstWindow) {
    const std::string run = Out("run");
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto sockets = [&run] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(run))
            if (entry.path().extension() == ".socket") ++count;
        return count;
    };
    const auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    // Qt and X keep caches for the life of the process: no leak check for the window program.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    int started = 0;
    const auto start = [&](const std::string& config) {
        return std::make_unique<ChildProcess>(
            PENDRA_GUI_BIN, std::vector<std::string>{}, Out("pendra-" + std::to_string(++started) + ".out"),
            std::vector<std::string>{"HOME=" + home_, "XDG_CONFIG_HOME=" + Out(config), "XDG_RUNTIME_DIR=" + run,
                                     "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=" + asanOptions});
    };
    const std::string raised = "its window was brought to the front";

    auto first = start("config-a");
    ASSERT_TRUE(waitFor([&] { return sockets() == 1; })) << first->Output();
    auto second = start("config-a");
    EXPECT_EQ(second->Wait(30000), 0) << second->Output();
    EXPECT_NE(second->Output().find(raised), std::string::npos) << second->Output();
    EXPECT_TRUE(first->Running()) << first->Output();

    // A window that cannot answer (stopped here; busy or hung in use) still has the ports:
    // a start beside it says so and opens no second window.
    first->Signal(SIGSTOP);
    auto beside = start("config-a");
    EXPECT_EQ(beside->Wait(30000), 1) << beside->Output();
    EXPECT_NE(beside->Output().find("does not answer; no second window is opened"), std::string::npos)
        << beside->Output();
    first->Signal(SIGCONT);

    auto other = start("config-b");
    ASSERT_TRUE(waitFor([&] { return sockets() == 2; })) << other->Output();
    EXPECT_TRUE(other->Running()) << other->Output();
    other->Signal(SIGTERM);
    EXPECT_EQ(other->Wait(30000), 0) << other->Output();
    EXPECT_EQ(sockets(), 1) << "a window that closes takes its socket along";

    // Killed, the first window leaves its socket behind; the next start takes it over and
    // is the one a later start raises.
    first->Signal(SIGKILL);
    first->Wait(30000);
    ASSERT_EQ(sockets(), 1);
    const std::string left = [&run] {
        for (const auto& entry : std::filesystem::directory_iterator(run))
            if (entry.path().extension() == ".socket") return entry.path().string();
        return std::string();
    }();
    // Whether a window listens on the socket: a left socket refuses the connection.
    const auto listening = [&left] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || left.size() >= sizeof(address.sun_path)) return false;
        std::copy(left.begin(), left.end(), address.sun_path);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    };
    ASSERT_FALSE(listening());
    auto successor = start("config-a");
    ASSERT_TRUE(waitFor(listening)) << successor->Output();
    auto later = start("config-a");
    EXPECT_EQ(later->Wait(30000), 0) << later->Output();
    EXPECT_NE(later->Output().find(raised), std::string::npos) << later->Output();
    EXPECT_TRUE(successor->Running()) << successor->Output();
    successor->Signal(SIGTERM);
    EXPECT_EQ(successor->Wait(30000), 0) << successor->Output();
}
#endif

