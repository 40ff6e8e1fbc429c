// A program Pendra starts for a destination (the editor, the spreadsheet) gets Pendra's
// environment without the central database's variables: a fake editor writes out the
// environment it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "output/DesktopAutomation.h"
#include "output/QVApp.h"
#include "support/TempFolder.h"

#include <cstdlib>

namespace {
// The names of the variables in `env`'s output (NAME=value lines).
std::vector<std::string> Names(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0) names.push_back(line.substr(0, eq));
    }
    return names;
}
}  // namespace

TEST(StartedProgramTest, TheEditorGetsNoDatabaseVariables) {
    TempFolder temp;
    const std::string out = temp.File("environment.txt");
#ifdef _WIN32
    const std::string program = ENV_DUMP_BIN;  // writes its environment to PENDRA_TEST_ENV_OUT
#else
    // A fake of the first editor in the destination's table, found first on the path.
    const std::string program = NotepadDestination().programs[0];
    {
        std::ofstream script(temp.File(program));
        script << "#!/bin/sh\nenv > \"$PENDRA_TEST_ENV_OUT.part\" && mv \"$PENDRA_TEST_ENV_OUT.part\" "
                  "\"$PENDRA_TEST_ENV_OUT\"\n";
    }
    std::filesystem::permissions(temp.File(program), std::filesystem::perms(0755));
    const char* path = std::getenv("PATH");
    SetEnvironment("PATH", (temp.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
#endif
    struct Case {
        const char* name;
        bool kept;
    };
    const Case cases[] = {
        {"PGPASSWORD", false}, {"PGPASSFILE", false}, {"PGSSLKEY", false},      {"PGSSLPASSWORD", false},
        {"PGSERVICEFILE", false}, {"PGHOST", false},  {"PGX", false},           {"PAGER", true},
        {"XPGPASSWORD", true},  {"PENDRA_TEST_KEPT", true}, {"P", true},
    };
    for (const Case& c : cases) SetEnvironment(c.name, "s3cret-value");
    SetEnvironment("PENDRA_TEST_ENV_OUT", out.c_str());

    ASSERT_TRUE(SystemDesktopAutomation().StartProgram(program));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!FileExists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(FileExists(out)) << "the fake editor did not write its environment";
    const std::string text = ReadText(out);
    const std::vector<std::string> names = Names(text);
    for (const Case& c : cases) {
        bool found = false;
        for (const std::string& name : names) found = found || name == c.name;
        EXPECT_EQ(found, c.kept) << c.name;
    }
    EXPECT_NE(text.find("s3cret-value"), std::string::npos);  // the kept ones, with their values
}
