/*
 * Checks the settings files byte by byte: defaults, record layout, size limit, damaged content,
 * file names and the copying of the common settings. Constructing CSyncData sets up the common
 * file; after that a test fills the g_set rows of a slot, SaveSettings writes the slot named by
 * g_settingsSlot, and LoadSettings or ParseSettings brings the bytes back into the rows. The
 * identity text in g_modelReply gives a slot its file name, so it must be set before the slot is
 * loaded or saved. A record holds the path, a line feed, the first group of one-byte settings,
 * prefix and suffix each closed by a zero byte, and the last group of one-byte settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/PortTables.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "support/SettingsFixture.h"

namespace {

// What follows the path in a default record, 21 bytes: the line feed, 15 one-byte settings, two
// zeros that close the empty prefix and suffix, and the last 3 settings.
const std::vector<uint8_t> kDefaultTail = {'\n', 0x30, 0x30, 0x31, 0x31, 0x31, 0x30, 0x30,
                                           0x30, 0x30, 0x30, 0x30, 0x30, 0x34, 0x34,
                                           0x30, 0x00, 0x00, 0x30, 0x30, 0x31};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Clears the whole entry first, so that nothing of a longer earlier identity stays behind a
// shorter one.
void SetModel(int port, const std::string& identity) {
    for (auto& c : g_modelReply[port]) c = 0;
    StoreIdent(g_modelReply[port], reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
}

// Every byte row of a slot, in record order, as text.
std::string ByteRows(int slot) {
    // The order must match the record: the first 15 rows are stored before the texts, the last 3
    // after them. A row out of place would make the comparisons below report the wrong field.
    const SettingsByteRow* rows[] = {
        &g_setDest,        &g_setAppend,      &g_setBurst,       &g_setNormalData,
        &g_setAppData,     &g_setAutoSync,    &g_setClearMemory, &g_setBtInterval,
        &g_setClock,       &g_setAttachSerial, &g_setAttachTime, &g_setAttachType,
        &g_setDataDelim,   &g_setRecordDelim, &g_setBtLog,       &g_setNonCompliant,
        &g_setOpt1034,     &g_setOpt1033};
    std::string text;
    for (auto* row : rows) text.push_back((*row)[slot]);
    return text;
}

// The same 18 values as in kDefaultTail, without its line feed and the two zeros.
const std::string kDefaultByteRows = "001110000000440001";

}  // namespace

using SettingsFilesTest = SettingsFolderTest;

TEST_F(SettingsFilesTest, FirstStartWritesTheDefaultCommonFileAndLoadsIt) {
    // The constructor alone creates and loads the common file; no other call comes before the
    // checks.
    CSyncData data;
    const std::string path = DefaultPath();
    std::vector<uint8_t> expected = Bytes(path);
    expected.insert(expected.end(), kDefaultTail.begin(), kDefaultTail.end());
    EXPECT_EQ(ReadBytes(SettingsFile("common.vel")), expected);
    EXPECT_EQ(expected.size(), path.size() + 21);

    EXPECT_EQ(g_setPath.Get(kCommonSlot), path);
    EXPECT_EQ(g_setPrefix.Get(kCommonSlot), "");
    EXPECT_EQ(g_setSuffix.Get(kCommonSlot), "");
    EXPECT_EQ(ByteRows(kCommonSlot), kDefaultByteRows);
}

TEST_F(SettingsFilesTest, ARecordWithEveryFieldSetReadsBackAsWritten) {
    CSyncData data;
    const int slot = 12;
    SetModel(slot, "ABCD12345");
    g_portState[slot] = kPortOpen;
    g_setPath.Set(slot, "/srv/scans/fixed.txt");
    g_setPrefix.Set(slot, "<<");
    g_setSuffix.Set(slot, ">>");
    // One character for each of the 18 rows in record order: 14 and 1 before the texts, 3 after
    // them.
    const std::string values = "21011111411353" "1" "101";
    SettingsByteRow* rows[] = {&g_setDest,       &g_setAppend,       &g_setBurst,      &g_setNormalData,
                               &g_setAppData,    &g_setAutoSync,     &g_setClearMemory, &g_setBtInterval,
                               &g_setClock,      &g_setAttachSerial, &g_setAttachTime, &g_setAttachType,
                               &g_setDataDelim,  &g_setRecordDelim,  &g_setBtLog,      &g_setNonCompliant,
                               &g_setOpt1034,    &g_setOpt1033};
    for (size_t i = 0; i < values.size(); ++i) (*rows[i])[slot] = values[i];
    g_settingsSlot = slot;
    ASSERT_TRUE(data.SaveSettings());

    std::vector<uint8_t> expected = Bytes("/srv/scans/fixed.txt\n21011111411353" "1<<");
    // The zeros are added one by one because a string built from a literal would end at the first
    // of them.
    expected.push_back(0);
    for (char c : std::string(">>")) expected.push_back(c);
    expected.push_back(0);
    for (char c : std::string("101")) expected.push_back(c);
    EXPECT_EQ(ReadBytes(SettingsFile("ABCD12345.vel")), expected);

    // Every row and text is spoiled first, so a field that LoadSettings skipped would keep its
    // wrong value and show up.
    for (auto* row : rows) (*row)[slot] = 'x';
    g_setPath.Set(slot, "");
    g_setPrefix.Set(slot, "");
    g_setSuffix.Set(slot, "");
    data.LoadSettings(slot);
    EXPECT_EQ(g_setPath.Get(slot), "/srv/scans/fixed.txt");
    EXPECT_EQ(g_setPrefix.Get(slot), "<<");
    EXPECT_EQ(g_setSuffix.Get(slot), ">>");
    EXPECT_EQ(ByteRows(slot), values);
}

// Every row of the table of settings rows, a new one too, has a byte of its own in a
// settings file, is read back from it, and leaves the texts their room.
TEST_F(SettingsFilesTest, EveryRowOfTheTableIsStoredAndReadBackByTheFile) {
    CSyncData data;
    const int slot = 21;
    SetModel(slot, "TABLEROWS");
    g_portState[slot] = kPortOpen;
    struct Row {
        const char* name;
        SettingsByteRow* row;
        char SlotSettings::*copied;
    };
    std::vector<Row> head, tail;
// Turns each entry of the table macros into its name, its row and the matching member of
// SlotSettings. A row added to the table therefore joins this test without a change here.
#define PENDRA_TEST_ROW(row, field, fallback) {#row, &row, &SlotSettings::field},
    head = {PENDRA_SETTINGS_HEAD_BYTE_ROWS(PENDRA_TEST_ROW)};
    tail = {PENDRA_SETTINGS_TAIL_BYTE_ROWS(PENDRA_TEST_ROW)};
#undef PENDRA_TEST_ROW
    // A value of each row that is no row's default and no other row's value.
    std::vector<Row> rows = head;
    // Head rows come first, so row i of the tail has the index head.size() + i, which the expected
    // bytes below rely on.
    rows.insert(rows.end(), tail.begin(), tail.end());
    // Row 0 gets 'A', row 1 'B' and so on. Two rows swapped in the file or in the copy would
    // therefore be noticed, which equal values would hide.
    auto valueOf = [](size_t i) { return static_cast<char>('A' + i); };
    for (size_t i = 0; i < rows.size(); ++i) (*rows[i].row)[slot] = valueOf(i);

    // Texts that fill the record to its last byte are stored; one character more is refused.
    const std::string prefix = "<", suffix = ">";
    // The slash, the prefix and the suffix take one character each, hence the 3. With room for 235
    // characters that makes 232 times 'p', and all texts together fill the room exactly.
    const std::string path = "/" + std::string(kSettingsTextsTogether - 3, 'p');
    struct Case {
        const char* name;
        std::string path;
        bool saved;
    };
    const Case cases[] = {{"the texts at their room", path, true}, {"one character more", path + "q", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row itself accepts the longer path as well, so the refusal in the second case has to
        // come from SaveSettings.
        ASSERT_TRUE(g_setPath.Set(slot, c.path));
        g_setPrefix.Set(slot, prefix);
        g_setSuffix.Set(slot, suffix);
        g_settingsSlot = slot;
        // Without this the file saved by the first case would still be there and hide whether the
        // second case wrote one.
        std::filesystem::remove(SettingsFile("TABLEROWS.vel"));
        EXPECT_EQ(data.SaveSettings(), c.saved);
        if (!c.saved) {
            EXPECT_FALSE(FileExists(SettingsFile("TABLEROWS.vel")));
            continue;
        }
        std::vector<uint8_t> expected = Bytes(c.path + "\n");
        for (size_t i = 0; i < head.size(); ++i) expected.push_back(static_cast<uint8_t>(valueOf(i)));
        // Adding '\0' as a character puts a real zero byte into the string, so the loop sees both
        // terminators.
        for (char ch : prefix + '\0' + suffix + '\0') expected.push_back(static_cast<uint8_t>(ch));
        for (size_t i = 0; i < tail.size(); ++i) expected.push_back(static_cast<uint8_t>(valueOf(head.size() + i)));
        const auto written = ReadBytes(SettingsFile("TABLEROWS.vel"));
        EXPECT_EQ(written, expected);
        EXPECT_EQ(written.size(), static_cast<size_t>(kSettingsRecordSize));

        for (const Row& r : rows) (*r.row)[slot] = 'x';
        g_setPath.Set(slot, "");
        data.LoadSettings(slot);
        EXPECT_EQ(g_setPath.Get(slot), c.path);
        EXPECT_EQ(g_setPrefix.Get(slot), prefix);
        EXPECT_EQ(g_setSuffix.Get(slot), suffix);
        // Taken after the load, so the copy has to hold the values just read from the file.
        const SlotSettings copy = SlotSettings::Capture(slot);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ((*rows[i].row)[slot], valueOf(i)) << rows[i].name;
            EXPECT_EQ(copy.*rows[i].copied, valueOf(i)) << rows[i].name << " in the slot's copy";
        }
    }
}

TEST_F(SettingsFilesTest, DamagedRecordsNeverReadPastTheirBytesAndFallBackToDefaults) {
    CSyncData data;
    const std::string home = DefaultPath();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string path, prefix, suffix, byteRows;
    };
    // Appends raw bytes to a text, for cases that need a zero byte in the middle.
    auto with = [](std::string text, std::initializer_list<uint8_t> more) {
        std::vector<uint8_t> v(text.begin(), text.end());
        v.insert(v.end(), more);
        return v;
    };
    // Fields read before the damage are kept and the rest take defaults. After the cut "21011",
    // five settings come from the file and 13 are defaults; with the last flags cut to '1', the
    // result is "101", one flag read and "01" filled in. A text without its closing zero is
    // dropped whole: "abc" gives an empty prefix.
    const std::vector<Case> cases = {
        {"empty file", {}, home, "", "", kDefaultByteRows},
        {"no line feed", Bytes("garbage without a line end"), home, "", "", kDefaultByteRows},
        {"cut after five fields", Bytes("/p\n21011"), "/p", "", "", "21011" "0000000440001"},
        {"prefix without its zero", Bytes("/p\n210111114113531abc"), "/p", "", "",
         "210111114113531" "001"},
        {"suffix without its zero", with("/p\n210111114113531ab", {0, 'c', 'd'}), "/p", "ab", "",
         "210111114113531" "001"},
        {"cut in the last flags", with("/p\n210111114113531ab", {0, 'c', 0, '1'}), "/p", "ab", "c",
         "210111114113531" "101"},
        {"zero byte inside the path", with("/p", {0, 'q', '\n'}), "/p", "", "", kDefaultByteRows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.bytes;
        // A sentinel after the bytes handed over must never be read.
        bytes.push_back('Z');
        // A parser running past the end would be caught here: the unfinished prefix "abc" would
        // find this zero and become "abcZ", and the '9' would be taken for a later field.
        bytes.push_back(0);
        bytes.push_back('9');
        // The length is that of the case, without the three added bytes. Slot 40 serves each case
        // in turn, so values left from the one before would show if a parse did not reset them.
        data.ParseSettings(40, bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(g_setPath.Get(40), c.path);
        EXPECT_EQ(g_setPrefix.Get(40), c.prefix);
        EXPECT_EQ(g_setSuffix.Get(40), c.suffix);
        EXPECT_EQ(ByteRows(40), c.byteRows);
    }
}

TEST_F(SettingsFilesTest, ANewCollectorGetsACopyOfTheCommonFile) {
    CSyncData data;
    // The common file is made to differ from the defaults, so a new file filled with defaults
    // would not pass for a copy.
    g_setDest[kCommonSlot] = '2';
    g_setPrefix.Set(kCommonSlot, "PRE");
    g_settingsSlot = kCommonSlot;
    ASSERT_TRUE(data.SaveSettings());

    SetModel(5, "A1B2C3D4");
    // No file exists for this identity yet, so the load first creates it from the common file and
    // then reads it.
    data.LoadSettings(5);
    EXPECT_EQ(ReadBytes(SettingsFile("A1B2C3D4.vel")), ReadBytes(SettingsFile("common.vel")));
    EXPECT_EQ(g_setDest[5], '2');
    EXPECT_EQ(g_setPrefix.Get(5), "PRE");

    SetModel(6, "A1B2C3D4");
    // Spoiled on purpose: the '2' expected below can then come only from the file that slot 5
    // created.
    g_setDest[6] = 0;
    data.LoadSettings(6);
    EXPECT_EQ(g_setDest[6], '2') << "equal identity texts share one device file";

    SetModel(7, "");
    data.LoadSettings(7);
    EXPECT_TRUE(FileExists(SettingsFile(".vel"))) << "an empty identity text uses .vel";
}

TEST_F(SettingsFilesTest, IdentityTextsNeverChangeTheFolderOfTheFile) {
    struct Case {
        std::string identity, fileName;
    };
    // Each slash, backslash and control byte becomes one underscore, while dots stay: "../../x"
    // turns into ".._.._x", a plain name in the same folder.
    const Case cases[] = {
        {"VEL123", "VEL123.vel"},
        {"../../x", ".._.._x.vel"},
        {"a\\b/c", "a_b_c.vel"},
        {std::string("a\x01\x1f\x7f" "b"), "a___b.vel"},
        {"", ".vel"},
    };
    CSyncData data;
    for (const auto& c : cases) {
        SetModel(9, c.identity);
        EXPECT_EQ(GetSettingsFileName(9), c.fileName);
        data.LoadSettings(9);
        EXPECT_TRUE(FileExists(SettingsFile(c.fileName))) << c.fileName;
    }
    EXPECT_EQ(GetSettingsFileName(256), "common.vel");
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(folder_.path())) {
        (void)entry;
        ++files;
    }
    // Five identities and the common file make 6. A file that landed elsewhere or under a second
    // name would change the count.
    EXPECT_EQ(files, 6u) << "common.vel plus one file per identity, all in the settings folder";
    EXPECT_FALSE(FileExists(folder_.path() + "/../x.vel"));
}

TEST_F(SettingsFilesTest, SavingTheCommonSettingsReachesOnlyConnectedCollectors) {
    CSyncData data;
    SetModel(3, "CONNECTED");
    SetModel(4, "OFFLINE");
    // Loading creates both device files, so the offline one exists and could be overwritten by
    // mistake.
    data.LoadSettings(3);
    data.LoadSettings(4);
    g_portState[3] = kPortOpen;
    g_portState[4] = kPortTried;
    // Gives slot 3 a file that differs from the common one; otherwise the later equality would
    // prove nothing.
    g_setDest[3] = '1';
    g_settingsSlot = 3;
    ASSERT_TRUE(data.SaveSettings());
    const auto offlineBefore = ReadBytes(SettingsFile("OFFLINE.vel"));

    g_setAppend[kCommonSlot] = '1';
    g_settingsSlot = kCommonSlot;
    ASSERT_TRUE(data.SaveSettings());
    // Saving writes the common file alone; passing it on to the collectors is this separate step
    // and must come after the save.
    data.CopyCommonToConnected();

    EXPECT_EQ(ReadBytes(SettingsFile("CONNECTED.vel")), ReadBytes(SettingsFile("common.vel")));
    // '0' is the default still held by the common slot, which replaces the '1' saved for this
    // collector.
    EXPECT_EQ(g_setDest[3], '0') << "the connected collector's own setting is replaced";
    EXPECT_EQ(g_setAppend[3], '1');
    EXPECT_EQ(ReadBytes(SettingsFile("OFFLINE.vel")), offlineBefore);
}

TEST_F(SettingsFilesTest, ASaveThatCannotBeWrittenWholeIsRefusedAndLeavesTheFile) {
    CSyncData data;
    const auto before = ReadBytes(SettingsFile("common.vel"));
    g_settingsSlot = kCommonSlot;
    // 200 + 20 + 16 characters and the 21 other bytes make 257, one more than a record holds.
    // Nothing is shortened to fit: the save is refused and the file keeps its former bytes.
    g_setPath.Set(kCommonSlot, std::string(200, 'p'));
    g_setPrefix.Set(kCommonSlot, std::string(20, 'a'));
    g_setSuffix.Set(kCommonSlot, std::string(16, 'b'));  // 236 characters of text
    EXPECT_FALSE(data.SaveSettings());
    EXPECT_EQ(ReadBytes(SettingsFile("common.vel")), before);

    g_setSuffix.Set(kCommonSlot, std::string(15, 'b'));  // 235: exactly 256 bytes
    EXPECT_TRUE(data.SaveSettings());
    EXPECT_EQ(ReadBytes(SettingsFile("common.vel")).size(), 256u);

    // A folder that cannot hold the temporary file: the save fails and says so.
    WriteBytes(folder_.File("not-a-folder"), {'x'});
    // The program folder now names a regular file, and no file can be created beneath that.
    SetProgramFolder(folder_.File("not-a-folder"));
    EXPECT_FALSE(data.SaveSettings());
}

TEST_F(SettingsFilesTest, LoadingTheCommonSlotWithoutItsFileKeepsMemory) {
    CSyncData data;
    // Removed after the constructor has run, because the constructor would write the file again.
    std::filesystem::remove(SettingsFile("common.vel"));
    g_setDest[kCommonSlot] = '2';
    data.LoadSettings(kCommonSlot);
    EXPECT_EQ(g_setDest[kCommonSlot], '2');
    EXPECT_FALSE(FileExists(SettingsFile("common.vel"))) << "only start-up writes the defaults";

    SetModel(8, "NEWONE");
    // This slot has neither a file of its own nor a common one to copy, so the value set here must
    // outlast the load.
    g_setDest[8] = '7';
    data.LoadSettings(8);
    EXPECT_EQ(g_setDest[8], '7') << "no common file to copy: the slot keeps its values";
}
