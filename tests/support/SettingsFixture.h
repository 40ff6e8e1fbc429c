// Fixture for tests that touch settings files: a temporary settings folder and a fixed
// home folder, so the default paths are known.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "settings/SettingsStorage.h"
#include "support/TempFolder.h"

class SettingsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnvironment("HOME", home_.path().c_str());
        SetEnvironment("XDG_CONFIG_HOME", nullptr);
        SetProgramFolder(folder_.path());
    }
    std::string SettingsFile(const std::string& name) const { return folder_.File(name); }
    std::string Home() const { return home_.path(); }
    // The default destination the platform gives: under the home folder above on Linux, the
    // fixed c:\myData on Windows.
    std::string DefaultPath() const {
#ifdef _WIN32
        return "c:\\myData\\sn_timestamp.txt";
#else
        return Home() + "/myData/sn_timestamp.txt";
#endif
    }

    TempFolder folder_;
    TempFolder home_;
};
