// Collector texts made safe: escaped for a person, whole characters in file names, and a
// device file that can never be the common file.
#include <gtest/gtest.h>

#include "device/PortTables.h"
#include "settings/CollectorText.h"
#include "settings/SettingsStorage.h"
#include "settings/SyncData.h"

namespace {
void SetIdentity(int port, const std::string& identity) {
    ReplaceIdent(g_modelReply[port], reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
}
}  // namespace

TEST(CollectorTextTest, ControlBytesAndBrokenCharactersAreShownEscaped) {
    struct Case {
        std::string bytes, shown;
    };
    const Case cases[] = {
        {"A1B2C3", "A1B2C3"},
        {"\t\x1b[2J", "\\x09\\x1b[2J"},
        {"a\x7f" "b\r\n", "a\\x7fb\\x0d\\x0a"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},  // whole UTF-8 characters stay
        {"Gr\xc3", "Gr\\xc3"},                                 // cut in the middle of one
        {"\xe2\x82", "\\xe2\\x82"},
        {"\x80" "x\xff", "\\x80x\\xff"},
        {"\xc0\xaf", "\\xc0\\xaf"},  // an overlong '/'
    };
    for (const auto& c : cases) EXPECT_EQ(ShownText(c.bytes), c.shown) << c.shown;
}

TEST(CollectorTextTest, DeviceFileNamesAreWholeCharactersAndNeverTheCommonFile) {
    struct Case {
        std::string identity, file;
    };
    const Case cases[] = {
        {"QVAA1234", "QVAA1234.vel"},
        {"", ".vel"},
        {"common", "common_collector.vel"},
        // Another name where file names are case-sensitive; the common file's where they are not.
        {"Common", platform::FileNamesIgnoreCase() ? "Common_collector.vel" : "Common.vel"},
        {"commonX", "commonX.vel"},
        {"a/b\\c\x01", "a_b_c_.vel"},
        // Six two-byte characters cut at the entry's 11 bytes: the cut one becomes '_'.
        {"\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84", "\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84_.vel"},
    };
    for (const auto& c : cases) {
        SetIdentity(7, c.identity);
        EXPECT_EQ(GetSettingsFileName(7), c.file) << c.identity;
    }
    EXPECT_EQ(GetSettingsFileName(256), "common.vel");
}

// A right-to-left override, an isolate or a zero-width character in an identity would make
// the log, the list or a file name show other text than the bytes hold: each is shown as its
// code and is one '_' in a file name. The characters beside those ranges stay as they are.
TEST(CollectorTextTest, CharactersThatReorderOrHideTextAreEscapedAndNeverInFileNames) {
    struct Case {
        std::string identity, shown, file;
    };
    const Case cases[] = {
        {"QV\xe2\x80\xae" "CBA", "QV\\u{202e}CBA", "QV_CBA"},                       // right-to-left override
        {"\xe2\x80\xaa" "A\xe2\x80\xac", "\\u{202a}A\\u{202c}", "_A_"},             // embedding and its end
        {"A\xe2\x80\x8b" "B\xe2\x80\x8f", "A\\u{200b}B\\u{200f}", "A_B_"},          // zero width space, RLM
        {"\xe2\x81\xa6" "x\xe2\x81\xa9", "\\u{2066}x\\u{2069}", "_x_"},             // isolate and its end
        {"\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e", "\\u{200c}\\u{200d}\\u{200e}", "___"},
        {"\xe2\x80\xab\xe2\x80\xad\xe2\x81\xa7", "\\u{202b}\\u{202d}\\u{2067}", "___"},
        {"\xe2\x81\xa8" "QVAA", "\\u{2068}QVAA", "_QVAA"},
        // Neighbours of the ranges are ordinary characters: hair space, hyphen, narrow
        // no-break space, U+2065, U+206A.
        {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf"},
        {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
        // Cut after two of its three bytes: no whole character, escaped byte by byte.
        {"A\xe2\x80", "A\\xe2\\x80", "A__"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShownText(c.identity), c.shown) << c.shown;
        EXPECT_EQ(SafeFileNamePart(c.identity), c.file) << c.shown;
        SetIdentity(7, c.identity);
        EXPECT_EQ(GetSettingsFileName(7), c.file + ".vel") << c.shown;
    }
}
