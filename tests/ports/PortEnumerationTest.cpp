/*
 * Checks how a list of system devices becomes a mark and a link kind for each port number, without
 * opening a port. A test fills devices_, calls ScanPorts and reads the shared tables g_portMark
 * and g_portLink, which some tests fill beforehand to see what a scan clears or keeps. The rules
 * for the kind are tested on their own through LinkKindOf, and the error codes by calling NextPort
 * directly.
 */
#include <gtest/gtest.h>

#include "device/PortTables.h"
#include "ports/QVPort.h"
#include "support/PortScenario.h"

namespace {
// Both parts are optional so that a device can lack its friendly name or its port name, which a
// scan treats differently.
DeviceSetEntry Dev(std::optional<std::string> friendly, std::optional<std::string> port) { return {friendly, port}; }

class PortEnumerationTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        ports_ = std::make_unique<CQVPort>(&devices_);
    }
    ScriptedDevices devices_;
    std::unique_ptr<CQVPort> ports_;
};
}  // namespace

TEST(LinkKindTest, FollowsTheCaseSensitiveRulesInOrder) {
    struct Case {
        const char* name;
        uint8_t kind;
    };
    // The Bluetooth words are tested first, so "Bluetooth QuorVex" is Bluetooth. In "bluetooth
    // QuorVex" the lower-case word does not count and the maker's name decides.
    const Case cases[] = {
        {"Standard Serial over Bluetooth link (COM7)", kLinkBluetooth},
        {"QuorVex VEL USB (COM12)", kLinkMakerUsb},
        {"Quorvex Serial", kLinkMakerUsb},
        {"bluetooth serial", kLinkOther},
        {"bluetooth QuorVex", kLinkMakerUsb},
        {"BT port", kLinkBluetooth},
        {"Bluetooth QuorVex", kLinkBluetooth},
        {"quorvex", kLinkOther},
        {"", kLinkOther},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkKindOf(c.name), c.kind) << c.name;
}

TEST_F(PortEnumerationTest, ScansMarkWhatTheyFindWithItsKind) {
    devices_.devices = std::vector<DeviceSetEntry>{
        Dev("Standard Serial over Bluetooth link (COM7)", "COM7"),
        Dev("Printer Port", "LPT1"),
        Dev("QuorVex VEL USB (COM12)", "COM12"),
        Dev("bluetooth thing", "com3"),
        Dev(std::nullopt, "COM4"),  // no friendly name: keeps the kind of the device before
        Dev("Far away", "COM300"),
    };
    // Entered as if an earlier scan had found port 9, to show that a scan which misses it clears
    // mark and kind.
    g_portMark[9] = kMarkFound;
    g_portLink[9] = kLinkBluetooth;
    ports_->ScanPorts();
    EXPECT_EQ(g_portMark[7], kMarkFound);
    EXPECT_EQ(g_portLink[7], kLinkBluetooth);
    EXPECT_EQ(g_portMark[12], kMarkFound);
    EXPECT_EQ(g_portLink[12], kLinkMakerUsb);
    // The port name "com3" is accepted in lower case, but "bluetooth" in the friendly name is not,
    // so the kind is kLinkOther.
    EXPECT_EQ(g_portLink[3], kLinkOther);
    EXPECT_EQ(g_portMark[4], kMarkFound);
    EXPECT_EQ(g_portLink[4], kLinkOther);
    EXPECT_EQ(g_portMark[9], kMarkAbsent) << "not found: cleared";
    EXPECT_EQ(g_portLink[9], kLinkNone);
    EXPECT_EQ(g_portMark[1], kMarkAbsent) << "LPT1 is skipped";
}

TEST_F(PortEnumerationTest, BadEntriesEndTheEnumeration) {
    struct Case {
        const char* name;
        DeviceSetEntry bad;
    };
    const Case cases[] = {
        {"COM0", Dev("x", "COM0")},
        {"seven characters", Dev("x", "COM1000")},
        {"no port name", Dev("x", std::nullopt)},
        {"no number", Dev("x", "COMA")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad entry stands between two good ones: the mark of 5 shows that the scan got that
        // far, the missing mark of 6 that it stopped there.
        devices_.devices = std::vector<DeviceSetEntry>{Dev("BT a", "COM5"), c.bad, Dev("BT b", "COM6")};
        ports_->ScanPorts();
        EXPECT_EQ(g_portMark[5], kMarkFound);
        EXPECT_EQ(g_portMark[6], kMarkAbsent) << "devices after the failure are not examined";
    }
}

TEST_F(PortEnumerationTest, PendingAutoSyncMarksSurviveEveryScan) {
    g_portMark[8] = kMarkAutoSyncPending;
    // Deliberately not the kind that the name "BT" would give, so an overwrite by the scan would
    // show.
    g_portLink[8] = kLinkMakerUsb;
    devices_.devices = std::vector<DeviceSetEntry>{Dev("BT", "COM8")};
    ports_->ScanPorts();
    EXPECT_EQ(g_portMark[8], kMarkAutoSyncPending);
    EXPECT_EQ(g_portLink[8], kLinkMakerUsb);
    // An empty set is a valid answer and normally clears the marks; a pending one outlives even
    // that.
    devices_.devices = std::vector<DeviceSetEntry>{};
    ports_->ScanPorts();
    EXPECT_EQ(g_portMark[8], kMarkAutoSyncPending);
    EXPECT_EQ(g_portLink[8], kLinkMakerUsb);

    g_portMark[2] = kMarkFound;
    devices_.devices = std::nullopt;  // no device set at all: nothing changes, not even the clearing
    ports_->ScanPorts();
    EXPECT_EQ(g_portMark[2], kMarkFound);
}

TEST_F(PortEnumerationTest, NextPortReportsMissingArguments) {
    // Room for six characters and the closing zero, as in "COM255".
    char name[7];
    int port = 0;
    uint8_t kind = 0;
    // -1 reports an unusable argument and 0 the end of the set, so a loop over the ports can tell
    // the two apart.
    EXPECT_EQ(ports_->NextPort(-1, name, &port, &kind), -1);
    const int set = ports_->OpenPortList();
    ASSERT_EQ(set, 1);
    EXPECT_EQ(ports_->NextPort(set, nullptr, &port, &kind), -1);
    EXPECT_EQ(ports_->NextPort(set, name, &port, &kind), 0) << "an empty set ends at once";
}
