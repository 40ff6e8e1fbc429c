// The X11 backend for real: a text editor started under Xvfb, three formatted lines typed
// into it, and what the editor holds read back through the clipboard.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output/DesktopAutomation.h"
#include "support/AppFixture.h"
#include "sync/DecodedRecord.h"

namespace {
// Collects what the command writes to standard output until end of file. The result is empty both
// when the pipe cannot be opened and when the command prints nothing, and the exit status is not
// passed on.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

class X11DesktopTest : public AppTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        if (std::system("command -v mousepad >/dev/null && command -v xdotool >/dev/null && "
                        "command -v xclip >/dev/null") != 0)
            GTEST_SKIP() << "mousepad, xdotool or xclip is missing";
        AppTest::SetUp();
        // A desktop of the real kind, not the recording one.
        dlg_.reset();
        // The old dialog is destroyed before this one is built, so the two never exist together.
        // The host must then be given the new pointer.
        dlg_ = std::make_unique<CPendraDlg>(host_.get(), &devices_, &SystemDesktopAutomation());
        host_->SetDialog(dlg_.get());
        if (const char* wm = std::getenv("PENDRA_TEST_WM")) {
            std::system((std::string(wm) + " >/dev/null 2>&1 &").c_str());
            // The trailing & returns from the shell at once, so the window manager gets this time
            // to come up.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
    }
    void TearDown() override {
        std::system("pkill -x mousepad >/dev/null 2>&1");
        if (std::getenv("PENDRA_TEST_WM")) std::system("pkill -x openbox >/dev/null 2>&1");
        // GoogleTest calls TearDown even after a skip in SetUp. The skips come before
        // AppTest::SetUp, so there is nothing of its own to take down then.
        if (dlg_) AppTest::TearDown();
    }
};
}  // namespace

TEST_F(X11DesktopTest, TypesFormattedLinesIntoARealEditor) {
    ASSERT_TRUE(SystemDesktopAutomation().Available());
    ASSERT_EQ(dlg_->PrepareNotepad(), kResultOk) << "mousepad started and its window found";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int port = 3;
    for (auto& c : g_modelReply[port]) c = 0;
    StoreIdent(g_modelReply[port], reinterpret_cast<const uint8_t*>("QVAAS123"), 8);
    g_setAttachSerial[port] = '1';
    g_setAttachType[port] = '0';
    g_setAttachTime[port] = '0';
    g_setDataDelim[port] = '1';    // Tab: a Tab key stroke between the fields
    g_setRecordDelim[port] = '4';  // CR+LF: Enter, then the key code nothing carries
    g_setOpt1033[port] = '0';
    std::string expected;
    for (const char* data : {"4006381333931", "96385074", "SHELF-A-017"}) {
        // The length leaves out the terminating zero but the copy takes it along: for "96385074"
        // the length is 8 and 9 bytes are copied.
        g_recLength = static_cast<int32_t>(std::strlen(data));
        std::memcpy(g_recData, data, std::strlen(data) + 1);
        g_recKind[0] = 1;
        ASSERT_GT(dlg_->syncData.FormatLine(port), 0);
        dlg_->TypeLine();
        // The first line is "[S123]\t4006381333931\n": the last four characters of the ident in
        // brackets, a tab, the data, and one newline for CR+LF.
        expected += std::string("[S123]\t") + data + "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Shell("xdotool key ctrl+a ctrl+c");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The timeout keeps a clipboard that nobody answers for from hanging the test; the comparison
    // fails instead.
    EXPECT_EQ(Shell("timeout 5 xclip -o -selection clipboard"), expected);
}
