// The Linux destination programs: each has the app id its Wayland window is found by, and a
// program started for a destination gets the environment entries the desktop puts in place
// of the user's (a Wayland session's GDK_BACKEND) and none of the central database's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "output/QVApp.h"
#include "platform/linux/DesktopBackends.h"
#include "platform/linux/DesktopPrograms.h"
#include "support/TempFolder.h"

TEST(DesktopProgramsTest, EveryDestinationProgramHasTheAppIdsOfItsWaylandWindow) {
    // Goes through the destinations' own tables, so a program added to either one without an app
    // id fails here by name.
    for (const AppDestination* destination : {&ExcelDestination(), &NotepadDestination()})
        for (const char* program : destination->programs)
            EXPECT_FALSE(WaylandAppIds(program).empty()) << program;
    // The argument is part of what is looked up: the same program without --calc has no id.
    EXPECT_EQ(WaylandAppIds("libreoffice --calc"), std::vector<std::string>{"libreoffice-calc"});
    EXPECT_TRUE(WaylandAppIds("libreoffice").empty()) << "Writer's window is not Calc's";
}

TEST(DesktopProgramsTest, AStartedProgramGetsTheDesktopsEntriesInPlaceOfTheUsersAndNoDatabaseSecret) {
    TempFolder folder;
    const std::string script = folder.File("print-environment"), out = script + ".out";
    // The script names its output after its own path, so "$0.out" is the file `out`. The rename
    // makes that file appear only when complete, so the loop below may read it as soon as it
    // exists. The stream is a temporary, closed at the end of the statement; Linux refuses to
    // execute a file still open for writing.
    std::ofstream(script) << "#!/bin/sh\nenv > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    // The user's value differs from the one handed to Start, so the output shows which of the two
    // won.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("PGPASSWORD", "secret", 1);
    setenv("PENDRA_TEST_KEPT", "kept", 1);
    ASSERT_TRUE(desktop_programs::Installed(script));
    ASSERT_TRUE(desktop_programs::Start(script, {"GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland"}));
    unsetenv("PGPASSWORD");
    unsetenv("GDK_BACKEND");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!FileExists(out) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The newline put in front lets the first variable match too, as the searches for
    // "\nNAME=value\n" accept whole lines only.
    const std::string environment = "\n" + ReadText(out);
    EXPECT_NE(environment.find("\nGDK_BACKEND=wayland\n"), std::string::npos) << environment;
    // The old entry must be gone, not merely joined by the new one: an environment can hold the
    // same name twice.
    EXPECT_EQ(environment.find("GDK_BACKEND=x11"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nQT_QPA_PLATFORM=wayland\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nPENDRA_TEST_KEPT=kept\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("PGPASSWORD"), std::string::npos) << environment;
    EXPECT_FALSE(desktop_programs::Installed(folder.File("no-such-program")));
}
