/*
 * Checks how one decoded record and one port's settings become one line of output. The tests fill
 * the settings rows of a port and the decoded-record globals, then call CSyncData::FormatLine,
 * which leaves its text in g_outLine and returns the length or a negative code. Settings, record
 * and line are all shared globals, so a test has to set up both inputs before it formats, and has
 * to read the line before the next call. The timestamp test passes its bytes straight to
 * FormatStamp instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/PortTables.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "support/SettingsFixture.h"
#include "sync/DecodedRecord.h"
#include "sync/LineFormat.h"

namespace {

// The default '0' switches a part off, so a case spells out only what it turns on. The braces
// follow the constructor's order: serial, type, time, status, data delimiter, record delimiter,
// prefix, suffix. A zero byte is a different value from '0' and counts as on.
struct Settings {
    Settings(char serial = '0', char type = '0', char time = '0', char status = '0', char dataDelim = '0',
             char recordDelim = '0', std::string prefix = "", std::string suffix = "")
        : serial(serial), type(type), time(time), status(status), dataDelim(dataDelim),
          recordDelim(recordDelim), prefix(std::move(prefix)), suffix(std::move(suffix)) {}
    char serial, type, time, status, dataDelim, recordDelim;
    std::string prefix, suffix;
};

void Apply(int port, const Settings& s) {
    g_setAttachSerial[port] = s.serial;
    g_setAttachType[port] = s.type;
    g_setAttachTime[port] = s.time;
    g_setOpt1033[port] = s.status;
    g_setDataDelim[port] = s.dataDelim;
    g_setRecordDelim[port] = s.recordDelim;
    g_setPrefix.Set(port, s.prefix);
    g_setSuffix.Set(port, s.suffix);
}

// The full size goes into g_recLength beside the terminating zero, so data with a zero byte inside
// still carries its true length. The default stamp is the one printed as 2024/03/05 14:07:09.
void SetRecord(uint8_t type, const std::string& data, bool application = false, uint8_t extra = 1,
               std::initializer_list<uint8_t> stamp = {0x60, 0xCB, 0x21, 0xC9}) {
    g_recType = type;
    std::memcpy(g_recData, data.data(), data.size());
    g_recData[data.size()] = 0;
    g_recLength = static_cast<int32_t>(data.size());
    std::copy(stamp.begin(), stamp.end(), g_recStamp);
    g_recKind[0] = application ? 0 : 1;
    g_recKind[1] = 1;
    g_recExtra = extra;
}

void SetSerial(int port, const std::string& model) {
    // Clearing the whole reply first keeps the tail of a longer earlier model from surviving
    // behind a shorter one.
    for (auto& c : g_modelReply[port]) c = 0;
    StoreIdent(g_modelReply[port], reinterpret_cast<const uint8_t*>(model.data()), model.size());
}

class FormatLineTest : public SettingsFolderTest {
protected:
    std::string Format(int port) {
        // A negative result is reported by EXPECT_GE and then treated as an empty line, so it is
        // never used as an index or a size.
        int n = data_->FormatLine(port);
        EXPECT_GE(n, 0);
        std::string line(g_outLine, n > 0 ? size_t(n) : 0);
        EXPECT_EQ(g_outLine[n > 0 ? n : 0], 0) << "the line ends with a zero byte";
        return line;
    }
    void SetUp() override {
        SettingsFolderTest::SetUp();
        data_ = std::make_unique<CSyncData>();
    }
    std::unique_ptr<CSyncData> data_;
};
}  // namespace

TEST_F(FormatLineTest, LinesFollowTheOrderOfTheirParts) {
    struct Case {
        const char* name;
        Settings settings;
        bool application;
        uint8_t extra;
        std::string expected;
    };
    // Read together the cases give the delimiter codes: between parts '1' is TAB, '2' a space, '3'
    // a comma and '5' a bar; at the end of the line '1' is CR, '2' LF, '3' TAB and '4' CR LF.
    const Case cases[] = {
        {"data alone", {}, false, 1, "12345"},
        {"serial, type, time, comma, CR+LF", {'1', '1', '1', '0', '3', '4'}, false, 1,
         "[A1B2C3],EAN 13,12345,[2024/03/05:14:07:09]\r\n"},
        {"no data delimiter after the serial", {'1', '1', '0', '0', '0', '0'}, false, 1, "[A1B2C3]EAN 1312345"},
        {"prefix and suffix around the data", {'0', '0', '0', '0', '4', '2', "<", ">"}, false, 1, "<12345>\n"},
        {"status value of an application record", {'0', '0', '0', '1', '1', '1'}, true, 5, "12345\t5\r"},
        {"never for a normal record", {'0', '0', '0', '1', '1', '1'}, false, 5, "12345\r"},
        {"status off", {'0', '0', '0', '0', '1', '3'}, true, 5, "12345\t"},
        {"status before time", {'0', '0', '1', '1', '5', '0'}, true, 127, "12345|127|[2024/03/05:14:07:09]"},
        {"codes outside the tables write nothing", {'1', '0', '0', '0', '6', '5'}, false, 1, "[A1B2C3]12345"},
        {"a zero byte counts as on", {0, 0, '0', 0, '2', '0'}, true, 7, "[A1B2C3] EAN 13 12345 7"},
    };
    SetSerial(4, "QVBAA1B2C3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(4, c.settings);
        SetRecord(0, "12345", c.application, c.extra);
        EXPECT_EQ(Format(4), c.expected);
    }
}

TEST_F(FormatLineTest, TypeNamesDependOnTheLengthForm) {
    struct Case {
        uint8_t code;
        uint8_t longLength;
        const char* name;
    };
    // Code 0 occurs in both forms with different names, EAN 13 and Code 32, so the code alone does
    // not decide the name. The data is empty and the other parts are off, which leaves the name as
    // the whole line.
    const Case cases[] = {{0, 0, "EAN 13"}, {0, 1, "Code 32"}, {21, 1, "EAN-13"}, {11, 0, "Code 35"},
                          {15, 0, "Unknown Type"}, {44, 1, "Unknown"}, {45, 1, "Unknown"}, {60, 0, "Unknown"},
                          {61, 0, "Unknown"}, {63, 1, "Unknown"}, {20, 0, "British Post"}};
    Apply(6, {'0', '1', '0', '0', '0', '0'});
    for (const auto& c : cases) {
        g_longLength[6] = c.longLength;
        SetRecord(c.code, "");
        EXPECT_EQ(Format(6), c.name) << int(c.code) << " form " << int(c.longLength);
    }
}

TEST_F(FormatLineTest, TimestampsPrintAsComputed) {
    const uint8_t a[4] = {0x5F, 0x3F, 0xBE, 0xFA};
    const uint8_t b[4] = {0x00, 0x00, 0xF0, 0x00};
    const uint8_t c[4] = {0x60, 0xCB, 0x21, 0xC9};
    EXPECT_EQ(FormatStamp(a), "[2023/12/31:23:59:58]");
    // Month and day zero are printed as they are: the formatter does not check the date against a
    // calendar.
    EXPECT_EQ(FormatStamp(b), "[2000/00/00:15:00:00]");
    EXPECT_EQ(FormatStamp(c), "[2024/03/05:14:07:09]");
}

TEST_F(FormatLineTest, DataEndsAtAZeroByteAndTheRestOfTheLineFollows) {
    Settings s('0', '0', '1', '0', '1', '4', "<", ">");
    Apply(2, s);
    // The literal is split because "\045" would be read as one octal escape. The explicit 5 keeps
    // the zero byte in the string.
    SetRecord(1, std::string("12\0" "45", 5));
    bool cut = false;
    const int n = data_->FormatLine(2, SlotSettings::Capture(2), &cut);
    EXPECT_TRUE(cut);
    // "<12>" and TAB make 5, the bracketed stamp 21, CR LF 2: 28 characters, with the "45" behind
    // the zero byte left out.
    ASSERT_EQ(n, 5 + 21 + 2);
    EXPECT_EQ(std::string(g_outLine, n), "<12>\t" + std::string(g_outLine + 5, 21) + "\r\n");
    EXPECT_EQ(g_outLine[5], '[');
    EXPECT_EQ(std::strlen(g_outLine), static_cast<size_t>(n)) << "the line holds no zero byte";
    // The flag is still true from the first call, so false here shows that FormatLine resets it.
    SetRecord(1, "1245");
    data_->FormatLine(2, SlotSettings::Capture(2), &cut);
    EXPECT_FALSE(cut);
}

TEST_F(FormatLineTest, ALineThatWouldNotFitIsRefusedWhole) {
    Settings s('0', '0', '1', '0', '1', '4', std::string(255, 'p'), std::string(255, 's'));
    Apply(3, s);
    std::string data(kMaxRecordData - 510 - 22 - 2, 'd');  // prefix, suffix, TAB and stamp, CR LF
    SetRecord(1, data);
    int n = data_->FormatLine(3);
    EXPECT_EQ(n, kOutLineSize - 1) << "the longest line that fits";
    EXPECT_EQ(g_outLine[kOutLineSize - 1], 0);

    // One character more leaves no room for the terminating zero, so the call returns kLineTooLong
    // and an empty line, not a shortened one.
    data.push_back('d');
    SetRecord(1, data);
    g_outLine[kOutLineSize - 1] = 'G';  // a guard: nothing may be written there but a zero
    EXPECT_EQ(data_->FormatLine(3), kLineTooLong);
    EXPECT_EQ(g_outLine[0], 0);
}
