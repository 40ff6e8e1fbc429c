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
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        SetProgramFolder(folder_.path());
    }
    std::string SettingsFile(const std::string& name) const { return folder_.File(name); }
    std::string Home() const { return home_.path(); }

    TempFolder folder_;
    TempFolder home_;
};
