#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgramRun.h"
#include "platform/Notices.h"
#include "support/AppFixture.h"

using ProgramRunTest = AppTest;

// The platform's notices reach the log only while the run holds them; a receiver the
// program set itself (pendra-sync's standard error) is never taken from it.
TEST_F(ProgramRunTest, NoticesGoToTheLogUntilTheStopAndAProgramsOwnReceiverStays) {
    Start();
    std::vector<std::string> own;
    {
        CProgramRun run(*dlg_);
        run.NoticesToLog();
        platform::Notify("ports.map line 3 skipped");
        EXPECT_NE(Log().find("ports.map line 3 skipped\r\n"), std::string::npos);
        run.Stop();
        platform::Notify("after the stop");
        EXPECT_EQ(Log().find("after the stop"), std::string::npos);
        platform::SetNoticeReceiver([&own](const std::string& text) { own.push_back(text); });
    }
    EXPECT_EQ(own, std::vector<std::string>{"after the stop"}) << "kept for the next receiver";
    {
        CProgramRun run(*dlg_);
        run.Stop();
    }
    platform::Notify("the program's own");
    EXPECT_EQ(own, (std::vector<std::string>{"after the stop", "the program's own"}));
    platform::SetNoticeReceiver(nullptr);
}

// The stop's hook runs once, after the dialog's threads have ended (the dialog's log is
// closed by then), however often the stop is asked for.
TEST_F(ProgramRunTest, TheStopsHookRunsOnceAfterTheThreadsEnded) {
    Start();
    int calls = 0;
    {
        CProgramRun run(*dlg_);
        const auto hook = [&] {
            ++calls;
            dlg_->AppendLog("through the dialog\r\n");
            host_->AppendLogText("told by the program\r\n");
        };
        run.Stop(hook);
        run.Stop(hook);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Log().find("through the dialog"), std::string::npos);
    EXPECT_NE(Log().find("told by the program\r\n"), std::string::npos);
}

// Settings that cannot be had are told in the log as an "ERROR: " line and in an error box.
TEST_F(ProgramRunTest, AStartupProblemIsToldInTheLogAndInAnErrorBox) {
    Start();
    CProgramRun run(*dlg_);
    run.TellStartupProblem("common.vel cannot be read");
    EXPECT_NE(Log().find("ERROR: common.vel cannot be read\r\n"), std::string::npos);
    EXPECT_EQ(host_->MessageBoxKinds(), std::vector<MessageBoxKind>{MessageBoxKind::Error});
}
