// Shared pieces of the end-to-end tests: settings written as the dialogs would, vel-sim
// processes on pseudo-terminals, pendra-sync runs, and the lines expected from records.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "RecordFile.h"
#include "device/PortTables.h"
#include "e2e/Processes.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "support/DeviceFixture.h"
#include "support/TempFolder.h"

using velsim::SimRecord;

// The stamp is fixed, so lines that carry a time come out the same from run to run.
inline SimRecord Normal(const std::string& data, uint8_t type = 0) {
    SimRecord r;
    r.type = type;
    r.data.assign(data.begin(), data.end());
    r.stamp = velsim::PackStamp(2024, 3, 5, 14, 7, 9);
    return r;
}
// Bit 0x80 of the status marks a compliant record and the low seven bits are its value, as
// DefaultLines reads them.
inline SimRecord App(const std::string& data, uint8_t status) {
    SimRecord r = Normal(data, 37);
    r.application = true;
    r.status = status;
    return r;
}

// The lines of the records under the default settings: Semicolon, CR+LF, the status value
// of application records, non-compliant application records left out.
inline std::string DefaultLines(const std::vector<SimRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        // Status 0x02 lacks the top bit, so its record gives no line; 0x81 passes and adds ";1".
        if (r.application && !(r.status & 0x80)) continue;
        out += std::string(r.data.begin(), r.data.end());
        if (r.application) out += ";" + std::to_string(r.status & 0x7F);
        out += "\r\n";
    }
    return out;
}

class EndToEndTest : public ::testing::Test {
protected:
    // The program folder is set before CSyncData is made, because making it writes the default
    // common file there.
    void SetUp() override {
        config_ = folder_.path() + "/config";
        home_ = folder_.path() + "/home";
        std::filesystem::create_directories(config_);
        std::filesystem::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        SetProgramFolder(config_);
        data_ = std::make_unique<CSyncData>();  // writes the default common file
    }

    // A collector's own settings file, as the dialog would save it.
    void WriteDeviceSettings(const std::string& identity, const std::function<void(int slot)>& change) {
        // Slot 200 is a work area: it takes the identity, then the loaded settings, then the
        // change.
        const int slot = 200;
        // Clears the whole reply first, so a shorter identity keeps no tail of the one before.
        for (auto& c : g_modelReply[slot]) c = 0;
        StoreIdent(g_modelReply[slot], reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
        data_->LoadSettings(slot);
        // Applied over the loaded settings, so a test sets just the fields it cares about.
        change(slot);
        // SaveSettings takes no slot; g_settingsSlot tells it which one to write.
        g_settingsSlot = slot;
        ASSERT_TRUE(data_->SaveSettings());
    }
    void WriteCommonSettings(const std::function<void(int slot)>& change) {
        data_->LoadSettings(kCommonSlot);
        change(kCommonSlot);
        g_settingsSlot = kCommonSlot;
        ASSERT_TRUE(data_->SaveSettings());
    }

    // Starts a simulated collector as COM `com`, its records in a file.
    ChildProcess& StartSim(int com, const std::string& name, const std::string& identity, const std::string& version,
                           const std::vector<SimRecord>& records, std::vector<std::string> more = {}) {
        // The second number is the position in sims_, not a count per port: COM5 started first is
        // "5-0", COM7 started after it is "7-1". ReportOf needs that same index.
        const std::string tag = std::to_string(com) + "-" + std::to_string(sims_.size());
        const std::string recordFile = folder_.path() + "/records-" + tag + ".txt";
        std::ofstream(recordFile) << velsim::FormatRecords(records);
        std::vector<std::string> args = {"--identity", identity, "--version", version, "--records", recordFile,
                                         "--map", config_ + "/ports.map", "--com", std::to_string(com),
                                         "--name", name, "--report", Report(tag)};
        args.insert(args.end(), more.begin(), more.end());
        sims_.push_back(std::make_unique<ChildProcess>(VEL_SIM_BIN, args, folder_.path() + "/sim-" + tag + ".out"));
        // Waits until the simulator has printed its first line, the path of its port, so that a
        // run started next finds it. It is an EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_FALSE(WaitForFirstLine(*sims_.back()).empty()) << sims_.back()->Output();
        // The reference stays valid while more simulators start, since a growing vector moves the
        // pointers and not the processes; clearing sims_ ends it.
        return *sims_.back();
    }
    std::string Report(const std::string& tag) const { return folder_.path() + "/report-" + tag + ".txt"; }
    std::string ReportOf(int com, int index) const { return ReadText(Report(std::to_string(com) + "-" + std::to_string(index))); }

    std::unique_ptr<ChildProcess> StartPendra(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--folder", config_, "--assume-yes"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"HOME=" + home_};
        environment.insert(environment.end(), pendraEnvironment_.begin(), pendraEnvironment_.end());
        return std::make_unique<ChildProcess>(PENDRA_SYNC_BIN, all, folder_.path() + "/pendra.out", environment);
    }
    std::string Out(const std::string& name) const { return folder_.path() + "/" + name; }

    // Declared first and so destroyed last: the child processes in sims_ go before the folder that
    // holds their files.
    TempFolder folder_;
    std::string config_, home_;
    std::unique_ptr<CSyncData> data_;
    std::vector<std::unique_ptr<ChildProcess>> sims_;
    // More environment entries of pendra-sync's runs ("NAME=value").
    std::vector<std::string> pendraEnvironment_;
};
