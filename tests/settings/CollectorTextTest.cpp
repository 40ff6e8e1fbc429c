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
