// End to end into a real spreadsheet: pendra-sync types the records of a simulated
// collector (vel-sim on a pseudo-terminal) into LibreOffice Calc, the program behind the
// "Excel" destination, on an X display of the test's own with a window manager. The cells
// are read back through the clipboard and compared with the lines the same settings write
// into a file: every line in a row of its own, every data delimiter Tab a step to the next
// cell. Runs under with-xvfb.sh; skipped where Calc or the X tools are missing.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/EndToEndFixture.h"
#include "support/Shell.h"

namespace {
// Calc starts slowly on a busy machine with two cores: every wait on it is generous.
constexpr int kCalcStartMs = 180000;
constexpr int kTypingMs = 120000;
constexpr int kCalcEndMs = 30000;

// The full path of a program on the search path; empty when it is not installed.
std::string Which(const std::string& program) {
    std::string path = Shell("command -v " + program + " 2>/dev/null");
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
}

// The lines of a text with CR+LF or LF line ends, each cut into its Tab-separated cells.
std::vector<std::vector<std::string>> Grid(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            cells.push_back(line.substr(start, tab - start));
        cells.push_back(line.substr(start));
        // A copied range is as wide as its widest row: the empty cells at a row's end are
        // no part of what was typed.
        while (cells.size() > 1 && cells.back().empty()) cells.pop_back();
        rows.push_back(cells);
    }
    return rows;
}
}  // namespace

class CalcEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under with-xvfb.sh)";
        for (const char* tool : {"openbox", "xdotool", "xclip"})
            if (Which(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (!std::filesystem::exists(kSoffice)) GTEST_SKIP() << "LibreOffice Calc is not installed";
        EndToEndTest::SetUp();
        wm_ = std::make_unique<ChildProcess>(Which("openbox"), std::vector<std::string>{}, Out("openbox.out"));
        ASSERT_TRUE(WaitFor([] { return !Shell("xdotool get_num_desktops 2>/dev/null").empty(); }, 60000))
            << "openbox did not take over the display: " << wm_->Output();
    }
    void TearDown() override {
        EndCalc();
        wm_.reset();
    }

    // Starts Calc on a fresh profile that shows no tip or welcome dialog, and waits for its
    // window; the synchronisation then finds that window running.
    void StartCalc() {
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
        // The office program itself, not its start script, so that the pid is the one that
        // owns the window and ends it. On a new profile it first sets the profile up and
        // ends asking for a restart (81), which its start script would do.
        constexpr int kRestartAsked = 81;
        for (int attempt = 0; attempt < 3; ++attempt) {
            calc_ = std::make_unique<ChildProcess>(
                kSoffice,
                std::vector<std::string>{"-env:UserInstallation=file://" + profile, "--calc", "--norestore", "--nologo",
                                         "--nolockcheck"},
                Out("calc.out"), std::vector<std::string>{"HOME=" + home_, "SAL_USE_VCLPLUGIN=gen"});
            ASSERT_TRUE(calc_->Started());
            ASSERT_TRUE(WaitFor([&] { return !CalcWindow().empty() || !calc_->Running(); }, kCalcStartMs))
                << "no Calc window: " << calc_->Output();
            if (calc_->Running() || calc_->Wait(0) != kRestartAsked) break;
        }
        ASSERT_TRUE(calc_->Running()) << calc_->Output();
    }
    std::string CalcWindow() {
        std::string id = Shell("xdotool search --onlyvisible --name 'LibreOffice Calc$' 2>/dev/null | head -1");
        while (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }
    // Ends the Calc this test started, by its pid: asked first, killed when it stays.
    void EndCalc() {
        if (!calc_) return;
        if (calc_->Running()) {
            calc_->Signal(SIGTERM);
            if (calc_->Wait(kCalcEndMs) < 0) ADD_FAILURE() << "Calc did not end on SIGTERM; it was killed";
        }
        calc_.reset();
    }

    // The cells from A1 to the last one used, read through the clipboard.
    std::string CopyUsedCells(const std::string& window) {
        Shell("xdotool windowactivate --sync " + window + " 2>/dev/null");
        std::string text;
        WaitFor(
            [&] {
                Shell("xdotool key --clearmodifiers ctrl+Home ctrl+shift+End ctrl+c");
                text = Shell("timeout 10 xclip -o -selection clipboard 2>/dev/null");
                return text.find('\n') != std::string::npos;
            },
            60000);
        return text;
    }

    static constexpr const char* kSoffice = "/usr/lib/libreoffice/program/soffice.bin";
    std::unique_ptr<ChildProcess> wm_;
    std::unique_ptr<ChildProcess> calc_;
};

TEST_F(CalcEndToEndTest, EveryLineLandsInARowOfItsOwnAndEveryTabInTheNextCell) {
    // Texts that Calc keeps as they are (no numbers, dates or formulas to convert), and one
    // application record whose status value follows as a cell of its own.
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
    // The lines, written into a file first.
    WriteDeviceSettings("QVAA000031", settings('0'));
    auto& sim = StartSim(31, "QuorVex VEL USB collector", "QVAA000031", "V1.0023", records);
    (void)sim;
    {
        auto pendra = StartPendra({"--sync-all"});
        ASSERT_EQ(pendra->Wait(60000), 0) << pendra->Output();
    }
    const auto expected = Grid(ReadText(Out("lines.txt")));
    ASSERT_EQ(expected.size(), records.size());
    ASSERT_GE(expected[0].size(), 4u) << "serial, time, type and data: one cell each";

    // The same records typed into Calc.
    ASSERT_NO_FATAL_FAILURE(StartCalc());
    WriteDeviceSettings("QVAA000031", settings('1'));
    auto pendra = StartPendra({"--sync-all"});
    ASSERT_EQ(pendra->Wait(kTypingMs), 0) << pendra->Output();
    EXPECT_NE(pendra->Output().find("Synchronization has started on and finished[4]"), std::string::npos)
        << pendra->Output();

    const std::string window = CalcWindow();
    ASSERT_FALSE(window.empty()) << "the Calc window is still there";
    const std::string copied = CopyUsedCells(window);
    // What Calc shows, for a look when the cells are not as expected.
    if (!Which("xwd").empty() && !Which("convert").empty())
        Shell(std::string("xwd -root -silent | convert xwd:- '") + CALC_SCREENSHOT + "'");
    const auto cells = Grid(copied);
    ASSERT_EQ(cells.size(), expected.size()) << "one row a line; Calc holds:\n" << copied;
    for (size_t r = 0; r < expected.size(); ++r)
        EXPECT_EQ(cells[r], expected[r]) << "row " << r + 1 << "; Calc holds:\n" << copied;
}
