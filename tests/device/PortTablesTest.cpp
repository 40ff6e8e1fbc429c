/*
 * Checks that program start-up resets the shared port tables and that the short identity entries
 * are stored and read within their bounds. The tables are globals, so each test first brings them
 * into a known state, either by spoiling them on purpose or by resetting them.
 */
#include <gtest/gtest.h>

#include "app/ConsoleHost.h"
#include "app/PendraDlg.h"
#include "device/PortTables.h"
#include "settings/SyncData.h"
#include "support/SettingsFixture.h"

using PortTablesTest = SettingsFolderTest;

TEST_F(PortTablesTest, StartUpLeavesEveryPortClosedAndIdle) {
    // Leftover values are planted first, since tables that were already clear would let a missing
    // reset go unnoticed.
    g_portHandle[9] = 1234;
    g_portState[9] = kPortOpen;
    g_portMark[9] = kMarkAutoSyncPending;
    g_portLink[9] = kLinkMakerUsb;
    g_syncRequest = 1;
    g_listCount = 4;
    ConsoleHost host;
    CPendraDlg dialog(&host);  // the program's start-up: its shared state starts here
    for (int n = 0; n < kPortCount; ++n) {
        EXPECT_EQ(g_portHandle[n], -1);
        EXPECT_EQ(g_portState[n], 0);
        EXPECT_EQ(g_portMark[n], 0);
        EXPECT_EQ(g_rxState[n], 0u);
        EXPECT_EQ(g_rxCount[n], 0);
        EXPECT_EQ(g_recordCount[n], 0);
        EXPECT_EQ(ModelText(n), "");
    }
    EXPECT_EQ(g_portLink[9], kLinkMakerUsb) << "the reset leaves link kinds alone";
    EXPECT_EQ(g_syncRequest, 0);
    EXPECT_EQ(g_listCount, 0);
}

TEST(IdentEntryTest, StoresAtMostTheEntryAndKeepsTheRest) {
    ResetPortTables();
    const uint8_t first[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    StoreIdent(g_modelReply[3], first, sizeof first);
    const uint8_t second[] = {'X', 'Y'};
    StoreIdent(g_modelReply[3], second, sizeof second);
    EXPECT_EQ(ModelText(3), "XYCDEFGH") << "bytes beyond a shorter reply stay in place";
    EXPECT_EQ(IdentTextFrom(g_modelReply[3], 4), "EFGH");

    const uint8_t longReply[] = "0123456789ABCDEFGHIJ";
    // The length 20 leaves out the zero that ends the array, so the entry fills up without a
    // terminator and the reader has to stop at 11 by itself.
    StoreIdent(g_modelReply[4], longReply, 20);
    EXPECT_EQ(ModelText(4), "0123456789A") << "an 11-byte entry without zero reads as 11 characters";
    EXPECT_EQ(ModelText(5), "") << "the neighbouring entry is untouched";
    EXPECT_EQ(IdentByte(g_modelReply[4], 11), 0);
    // Port numbers just past either end of the table read as empty text.
    EXPECT_EQ(ModelText(256), "");
    EXPECT_EQ(ModelText(-1), "");
}
