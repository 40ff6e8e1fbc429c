// The real main window over the dialog logic, offscreen, with simulated collectors.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "gui/MainWindow.h"
#include "support/AppFixture.h"

// Runs the event loop until the condition holds (or the time passes).
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 3000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds returns true at once even
    // with ms at 0.
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        // Work that other threads have queued for the window is delivered here, on the test's
        // thread; the short qWait keeps the loop from spinning.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(2);
    }
    return true;
}

class GuiTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        g_device.mainDlg = nullptr;
        window_ = std::make_unique<MainWindow>();
        // The dialog gets a raw pointer to the window, so the window has to exist first and go
        // last.
        dlg_ = std::make_unique<CPendraDlg>(window_.get(), &devices_, &desktop_);
        window_->SetDialog(dlg_.get());
        dlg_->ports.mainDlg = dlg_.get();
        // Every box is answered Yes without opening, so no modal loop can hold up a test; its text
        // is kept in boxes_.
        window_->messageBoxHook = [this](const std::string& text, MessageBoxKind) {
            boxes_.push_back(text);
            return MessageBoxAnswer::Yes;
        };
    }
    void TearDown() override {
        window_->BeginClosing();
        dlg_->Shutdown();
        // The window lets go of the dialog before the dialog is destroyed, and the dialog goes
        // before the window it points to.
        window_->SetDialog(nullptr);
        dlg_.reset();
        window_.reset();
        DeviceTest::TearDown();
    }
    QPushButton* Button(const char* name) { return window_->findChild<QPushButton*>(name); }
    std::string LogText() { return window_->logPane()->toPlainText().toStdString(); }
    // Connects a collector on `port` through the connected handling, as a scan would.
    void ConnectCollector(int port, const std::string& identity, const std::string& version = "V1.0025") {
        velsim::CollectorConfig config;
        config.identity = identity;
        config.version = version;
        transport_.Attach(port, config);
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(g_device.Connect(port), kConnectOk);
        dlg_->OnPortConnected(port);
    }

    ScriptedDevices devices_;
    FakeDesktop desktop_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<CPendraDlg> dlg_;
    std::vector<std::string> boxes_;
};
