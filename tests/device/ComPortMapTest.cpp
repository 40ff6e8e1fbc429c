/*
 * Checks how COM numbers are read from map text, given to device identities and overlaid for a
 * single run. The parsing case works on a string alone, while the others write ports.map into the
 * fixture's settings folder before they build a map. Numbers given to identities go back into that
 * file, so a second map object finds them again. Run entries and current device nodes are laid
 * over what the file says.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/ComPortMap.h"
#include "support/SettingsFixture.h"

using platform::ComPortMap;
using platform::ParsePortMap;
using ComPortMapTest = SettingsFolderTest;

TEST(PortMapTextTest, ReadsEntriesAndSkipsWhatIsNotOne) {
    auto entries = ParsePortMap(
        "# comment\n"
        "\n"
        "COM5 /dev/pts/3 QuorVex VEL collector\n"
        "com7\t/dev/rfcomm0\n"
        "COM3 id:usb:0403:6001:A1:00\n"
        "COM0 /dev/ttyS0\n"
        "COM256 /dev/ttyS1\n"
        "COM9 relative/path\n"
        "LPT1 /dev/lp0\n"
        "COM5 /dev/pts/4 Replaced\n");
    // COM0 and COM256 fall outside 1 to 255, and the relative path and the LPT1 name are refused
    // too. The second COM5 line replaces the first and takes the later place, hence the order 7,
    // 3, 5.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].com, 7);
    EXPECT_EQ(entries[0].target, "/dev/rfcomm0");
    EXPECT_EQ(entries[1].com, 3);
    EXPECT_TRUE(entries[1].IsIdentity());
    EXPECT_EQ(entries[2].com, 5);
    EXPECT_EQ(entries[2].target, "/dev/pts/4");
    EXPECT_EQ(entries[2].friendlyName, "Replaced");
}

TEST_F(ComPortMapTest, RealDevicesKeepTheNumberTheyWereGiven) {
    std::ofstream(SettingsFile("ports.map")) << "# mine\nCOM3 /dev/pts/9 Simulated\n";
    ComPortMap map;
    EXPECT_EQ(map.NumberForIdentity("usb:0403:6001:AAA:00"), 4) << "lowest free from COM3 up";
    EXPECT_EQ(map.NumberForIdentity("rfcomm0"), 5);
    EXPECT_EQ(map.NumberForIdentity("usb:0403:6001:AAA:00"), 4);

    ComPortMap later;  // another run reads the same file
    EXPECT_EQ(later.NumberForIdentity("rfcomm0"), 5);
    EXPECT_EQ(later.NumberForIdentity("ttyS0"), 6);
    std::string text = ReadText(SettingsFile("ports.map"));
    EXPECT_EQ(text.rfind("# mine\nCOM3 /dev/pts/9 Simulated\n", 0), 0u) << "the user's lines stay";

    EXPECT_FALSE(later.DevicePath(5)) << "an identity number has no node until the device is seen";
    later.SetCurrentNode("rfcomm0", "/dev/rfcomm0");
    EXPECT_EQ(later.DevicePath(5).value_or(""), "/dev/rfcomm0");
    EXPECT_EQ(later.DevicePath(3).value_or(""), "/dev/pts/9");
}

TEST_F(ComPortMapTest, RunEntriesLayOverTheFile) {
    std::ofstream(SettingsFile("ports.map")) << "COM3 /dev/pts/9\n";
    ComPortMap map;
    map.AddRunEntry({3, "/dev/pts/10", "Override"});
    map.AddRunEntry({8, "/dev/pts/11", ""});
    EXPECT_EQ(map.DevicePath(3).value_or(""), "/dev/pts/10");
    EXPECT_EQ(map.DevicePath(8).value_or(""), "/dev/pts/11");
    // The run entry for 3 replaces the file's entry instead of joining it, so 3 and 8 make two.
    EXPECT_EQ(map.Entries().size(), 2u);
    EXPECT_EQ(ReadText(SettingsFile("ports.map")), "COM3 /dev/pts/9\n") << "run entries are not written";
    // With 3 taken by the file, this fills each number from COM3 up, and 0 is the answer for none.
    for (int n = 4; n <= 255; ++n) map.AddRunEntry({n, "/dev/null", ""});
    EXPECT_EQ(map.NumberForIdentity("usb:new"), 0) << "no number left";
}
