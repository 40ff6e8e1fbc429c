// The whole dialog logic with the console host, simulated collectors on the in-memory
// transport, a scripted device set and a recording desktop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "app/ConsoleHost.h"
#include "app/PendraDlg.h"
#include "settings/SettingsTable.h"
#include "support/FakeDesktop.h"
#include "support/PortScenario.h"

class AppTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        g_device.mainDlg = nullptr;
        host_ = std::make_unique<ConsoleHost>();
        dlg_ = std::make_unique<CPendraDlg>(host_.get(), &devices_, &desktop_);
        host_->SetDialog(dlg_.get());
        host_->SetAnswerer([](const std::string&, MessageBoxKind) { return MessageBoxAnswer::Yes; });
    }
    void TearDown() override {
        if (dlg_) dlg_->Shutdown();
        host_->Stop();
        dlg_.reset();
        DeviceTest::TearDown();
    }
    // Starts the dialog as the program does; the start-up scan runs 100 ms later.
    void Start() {
        host_->Start();
        ASSERT_TRUE(dlg_->OnInitDialog());
    }
    // Saves the common settings as `change` leaves them (on the loaded defaults), starts,
    // waits for the start-up scan and the first Bluetooth tick (interval '0': it only logs),
    // and clears the log.
    void StartWithCommonSettings(const std::function<void()>& change) {
        CSyncData data;  // loads the common settings: changed after it
        change();
        g_settingsSlot = kCommonSlot;
        EXPECT_TRUE(data.SaveSettings());
        StartAndWaitForScan();
        WaitFor([&] { return Log().find("Timer happened[3,0]") != std::string::npos; });
        host_->ClearLogText();
    }
    // Starts and waits for the start-up scan to end.
    void StartAndWaitForScan() {
        Start();
        ASSERT_TRUE(WaitFor([&] { return Log().find("Initialization has finished..\r\n") != std::string::npos; }, 15000));
    }
    // A collector on COM `port` listed with `friendly`.
    velsim::SimulatedCollector& AddCollector(int port, const std::string& friendly, const std::string& identity,
                                            const std::string& version = "V1.0023") {
        velsim::CollectorConfig config;
        config.identity = identity;
        config.version = version;
        auto& sim = transport_.Attach(port, config);
        listed_.push_back({friendly, "COM" + std::to_string(port)});
        devices_.Set(listed_);
        return sim;
    }
    std::string Log() { return host_->LogText(); }
    void RunOnUi(const std::function<void()>& task) { host_->RunOnUi(task); }
    // Waits for the synchronisation job to be over (its request cleared).
    bool WaitForJob(int ms = 20000) {
        WaitFor([] { return g_syncRequest == 1; }, 2000);
        return WaitFor([] { return g_syncRequest == 0; }, ms);
    }

    ScriptedDevices devices_;
    std::vector<DeviceSetEntry> listed_;
    FakeDesktop desktop_;
    std::unique_ptr<ConsoleHost> host_;
    std::unique_ptr<CPendraDlg> dlg_;
};
