/*
 * Checks the lookups that turn a one-character setting code into a value, and the indexed text
 * entries, at and just past the ends of their ranges. A code outside gives 0, false or an empty
 * string; a text that is too long or has a bad index is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/SettingsTable.h"

TEST(SettingsTableTest, IntervalTableNeverReadsOutsideItself) {
    struct Case {
        char code;
        int ms;
        bool enabled;
    };
    // '0' - 1 sits just below the first code, and '\xff' is negative where char is signed, so a
    // lookup that tested only the upper end would index before its table.
    const Case cases[] = {{'0', 0, false},     {'1', 10000, true}, {'2', 20000, true},
                          {'3', 30000, true},  {'4', 60000, true}, {'5', 0, false},
                          {'0' - 1, 0, false}, {0, 0, false},      {'\xff', 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(BtIntervalMs(c.code), c.ms) << int(c.code);
        EXPECT_EQ(BtCheckEnabled(c.code), c.enabled) << int(c.code);
    }
}

TEST(SettingsTableTest, DelimiterCodesOutsideTheTablesWriteNothing) {
    EXPECT_EQ(DataDelimiterBytes('1'), "\t");
    EXPECT_EQ(DataDelimiterBytes('5'), "|");
    EXPECT_EQ(DataDelimiterBytes('0'), "");
    EXPECT_EQ(DataDelimiterBytes('6'), "");
    EXPECT_EQ(DataDelimiterBytes('0' - 1), "");
    EXPECT_EQ(RecordDelimiterBytes('4'), "\r\n");
    EXPECT_EQ(RecordDelimiterBytes('3'), "\t");
    EXPECT_EQ(RecordDelimiterBytes('5'), "");
}

TEST(SettingsTableTest, TextEntriesRefuseWhatDoesNotFit) {
    EXPECT_TRUE(g_setPrefix.Set(7, std::string(255, 'p')));
    EXPECT_EQ(g_setPrefix.Get(7).size(), 255u);
    EXPECT_FALSE(g_setPrefix.Set(7, std::string(256, 'q')));
    EXPECT_EQ(g_setPrefix.Get(7), std::string(255, 'p')) << "a refused text leaves the entry";
    EXPECT_FALSE(g_setPrefix.Set(257, "x"));
    EXPECT_FALSE(g_setPrefix.Set(-1, "x"));
    EXPECT_EQ(g_setPrefix.Get(257), "");
}
