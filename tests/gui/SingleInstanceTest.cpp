// One window per settings folder, inside one process: where the socket may live, and the
// open window answering a later start by coming to the front.
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "gui/SingleInstance.h"
#include "support/TempFolder.h"
#include "tests/gui/GuiFixture.h"

namespace {
QString Q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

TEST(SingleInstanceTest, TheSocketLivesOnlyInAPrivateRuntimeFolderOnePerSettingsFolder) {
    TempFolder folder;
    const std::string run = folder.File("run"), open = folder.File("open"), plain = folder.File("plain");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    WriteBytes(plain, {'x'});
    ASSERT_EQ(mkdir(folder.File("a").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string runtime;
    };
    const Case refused[] = {{"unset", ""}, {"missing", folder.File("none")}, {"open to others", open},
                            {"a file", plain}};
    for (const Case& c : refused)
        EXPECT_TRUE(CSingleInstance::SocketPath(Q(c.runtime), Q(folder.File("a"))).isEmpty()) << c.name;

    const QString path = CSingleInstance::SocketPath(Q(run), Q(folder.File("a")));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(path.startsWith(Q(run) + "/pendra-")) << path.toStdString();
    EXPECT_EQ(CSingleInstance::SocketPath(Q(run), Q(folder.File("a") + "/../a/")), path) << "the same folder";
    EXPECT_NE(CSingleInstance::SocketPath(Q(run), Q(folder.File("b"))), path) << "another folder";
    CSingleInstance unshared;
    EXPECT_EQ(unshared.ClaimFor(QString(), nullptr), CSingleInstance::Claim::Unshared);
}

using SingleInstanceWindowTest = GuiTest;

// A minimised window comes back and to the front when a later start asks; a request of
// anything else is not answered and raises nothing.
TEST_F(SingleInstanceWindowTest, ALaterStartBringsTheMinimisedWindowToTheFront) {
    TempFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);
    const QString path = CSingleInstance::SocketPath(Q(folder.path()), Q(folder.path()));
    ASSERT_FALSE(path.isEmpty());
    CSingleInstance instance;
    int raised = 0;
    ASSERT_EQ(instance.ClaimFor(path, [&] {
        ++raised;
        window_->BringToFront();
    }), CSingleInstance::Claim::First);
    window_->showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return window_->isMinimized(); }));

    // The later start's side runs on a thread of its own, as it would in its own process.
    const auto ask = [&path](const QByteArray& request) {
        std::atomic<bool> done{false};
        QByteArray reply;
        std::thread caller([&] {
            QLocalSocket socket;
            socket.connectToServer(path);
            if (socket.waitForConnected(5000)) {
                socket.write(request);
                socket.waitForBytesWritten(5000);
                while (socket.waitForReadyRead(5000)) reply += socket.readAll();
            }
            done = true;
        });
        const bool answered = WaitUntil([&] { return done.load(); }, 20000);
        caller.join();
        EXPECT_TRUE(answered);
        return reply;
    };
    EXPECT_EQ(ask("close\n"), QByteArray());
    EXPECT_EQ(raised, 0);
    EXPECT_TRUE(window_->isMinimized());

    EXPECT_EQ(ask("raise\n"), QByteArray("raised\n"));
    EXPECT_EQ(raised, 1);
    EXPECT_FALSE(window_->isMinimized());
    EXPECT_TRUE(window_->isVisible());
}
