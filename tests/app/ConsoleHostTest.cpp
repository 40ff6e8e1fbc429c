/*
 * Exercises a ConsoleHost through its public calls: timers and log appends used by several threads
 * at once, then the exact bytes that reach its two streams. The tests with threads start the host
 * and join every thread before they read, so their results do not depend on how the calls
 * interleave. The others pass string streams and never call Start(), so a text must be in its
 * stream when the call returns. LogText() is compared as well, because the log keeps texts as
 * appended while the stream adds progress lines or changes line ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "app/ConsoleHost.h"
#include "app/PendraDlg.h"

TEST(ConsoleHostTest, TimersCanBeReArmedWhileTheLoopWaitsForThem) {
    ConsoleHost host;
    host.Start();
    // The loop waits for the earliest timer; re-arming and killing it from other threads
    // replaces the entry it waits on (this once read a freed entry).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&host] {
            for (int i = 0; i < 2000; ++i) {
                host.SetTimer(2, 10000 + i);
                host.KillTimer(2);
                host.SetTimer(3, 5000);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The order in which the threads finish does not matter: each one's last call for timer 2 is a
    // kill and for timer 3 a re-arm, so the last call overall leaves 2 off and 3 armed.
    EXPECT_TRUE(host.TimerArmed(3));
    EXPECT_FALSE(host.TimerArmed(2));
    host.Stop();
}

TEST(ConsoleHostTest, AppendsFromManyThreadsArriveWholeOnceAndInOrder) {
    ConsoleHost host;
    host.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&host, t] {
            for (int i = 0; i < 300; ++i)
                host.AppendLogText("<" + std::to_string(t) + ":" + std::to_string(i) + std::string(20, '.') + ">\r\n");
        });
    }
    for (auto& t : threads) t.join();
    const std::string log = host.LogText();
    std::vector<int> next(6, 0);
    size_t at = 0, lines = 0;
    while (at < log.size()) {
        const size_t end = log.find(">\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = log.substr(at, end - at);
        // stoi stops at the first character that is no digit: the colon ends the thread's number
        // here, and the first dot ends the counter below.
        const int t = std::stoi(line.substr(1));
        const int i = std::stoi(line.substr(line.find(':') + 1));
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        // For "<2:17" and its 20 dots the first dot is at 5 and the line, cut before ">", is 25
        // long; a text with another one inside it would break this sum.
        EXPECT_EQ(line.size(), line.find('.') + 20) << "a text arrived split";
        at = end + 3;
        ++lines;
    }
    EXPECT_EQ(lines, 1800u);
    host.Stop();
}

TEST(ConsoleHostProgressTest, OneLineRewrittenInPlaceAndClearedBeforeTheLog) {
    std::ostringstream out, err;
    ConsoleHost host(&out, &err);
    host.ShowProgress("VEL-Nori[A1B2C3]", 5, 10);
    EXPECT_EQ(out.str(), "") << "no progress line unless the output is a terminal";
    host.SetProgressLine(true);
    host.ShowProgress("VEL-Nori[A1B2C3]", 5, 10);
    host.ShowProgress("VEL-Nori[A1B2C3]", 6, 10);
    host.AppendLogText("VEL-Nori[A1B2C3]: Synchronization has started on");
    host.ShowProgress("VEL-Nori[A1B2C3]", 7, 10);  // not inside a line of the log
    host.AppendLogText(" and finished[10]\r\n");
    // Each progress text starts with a return and ends with ESC[K, which erases the rest of a
    // longer older line. The 7/10 is missing because the log's line was still open then.
    EXPECT_EQ(out.str(),
              "\rVEL-Nori[A1B2C3]: 5/10 records\x1b[K\rVEL-Nori[A1B2C3]: 6/10 records\x1b[K\r\x1b[K"
              "VEL-Nori[A1B2C3]: Synchronization has started on and finished[10]\r\n");
    EXPECT_EQ(host.LogText(), "VEL-Nori[A1B2C3]: Synchronization has started on and finished[10]\r\n")
        << "the log itself holds no progress";
}

// With line-feed line ends (Linux), the streams get "\n" where a text carries "\r\n", also
// when the two halves come in two appends; every other return stays, and the log itself
// keeps what the pane would hold.
TEST(ConsoleHostLineEndTest, TheStreamsGetLineFeedsAndTheLogKeepsItsTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> appends;
        std::string streamed;
    };
    // A return that ends an append cannot be streamed at once: only the next text tells whether it
    // belongs to a line end ("..\r" and "\n" give "..\n") or stands alone ("x\r" and "y" give
    // "x\ry").
    const Case cases[] = {
        {"whole line ends", {"A: Connected to COM5\r\n", "B\r\n"}, "A: Connected to COM5\nB\n"},
        {"a line completed later", {"A: Synchronization has started on", " and finished[3]\r\n"},
         "A: Synchronization has started on and finished[3]\n"},
        {"a line end split in two", {"Please wait ..\r", "\nnext\r\n"}, "Please wait ..\nnext\n"},
        {"a return alone", {"50%\rdone\r\n", "x\r", "y\r\n"}, "50%\rdone\nx\ry\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        ConsoleHost host(&out, &err);
        host.SetLineFeedLineEnds(true);
        std::string pane;
        for (const std::string& text : c.appends) {
            host.AppendLogText(text);
            pane += text;
        }
        EXPECT_EQ(out.str(), c.streamed);
        EXPECT_EQ(host.LogText(), pane);
    }
    std::ostringstream out, err;
    ConsoleHost host(&out, &err);
    host.SetLineFeedLineEnds(true);
    host.ShowMessageBox("Default directory(/home/u/myData) does not exist\r\nDo you want to create it now?",
                        "Create directory", MessageBoxKind::CreateFolder);
    EXPECT_EQ(err.str(), "[Create directory] Default directory(/home/u/myData) does not exist\nDo you want to create "
                         "it now?\n");
}
