// The termios transport against a simulated collector on a pseudo-terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "PtyLink.h"
#include "SimulatedCollector.h"
#include "device/DeviceComm.h"
#include "device/Serial.h"
#include "platform/Notices.h"
#include "support/SettingsFixture.h"

namespace {
using Clock = std::chrono::steady_clock;
// Milliseconds with their fraction since t. The steady clock keeps the timing bounds below
// independent of changes to the system time.
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Gives each test a pseudo-terminal with the simulator at its far end and a ports.map that names
// it COM12, so opening COM12 takes the same route through the map as a real port.
class SerialLinuxTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        link_ = std::make_unique<velsim::PtyLink>(sim_);
        ASSERT_FALSE(link_->SlavePath().empty()) << link_->Error();
        // The temporary stream closes at the end of this statement, so the map is on disk before a
        // test opens a port. A line holds the COM number, the device path and then free text; a
        // line starting with # is a comment.
        std::ofstream(SettingsFile("ports.map")) << "# test collector\nCOM12 " << link_->SlavePath() << " Test port\n";
        // The receiver captures this fixture, so TearDown has to take it out again before the
        // fixture is destroyed.
        platform::SetNoticeReceiver([this](const std::string& text) { notices_.push_back(text); });
    }
    void TearDown() override {
        if (handle_ >= 0) serial_.Close(handle_);
        platform::SetNoticeReceiver(nullptr);
    }

    // Members are destroyed in reverse order, so link_ goes before the simulator it was built
    // with.
    velsim::SimulatedCollector sim_;
    std::unique_ptr<velsim::PtyLink> link_;
    CSerial serial_;
    // -1 means no port is open. A test that closes the port itself sets this back to -1, or
    // TearDown would close the same handle twice.
    int32_t handle_ = -1;
    std::vector<std::string> notices_;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failing ioctl counts as not exclusive.
bool Exclusive(int fd) {
    int on = 0;
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}
}  // namespace

TEST_F(SerialLinuxTest, OpensByComNumberAndReadsWhatIsWaiting) {
    handle_ = serial_.Open(12, 115200);
    ASSERT_GE(handle_, 0);
    EXPECT_EQ(serial_.lastHandle, handle_);

    uint8_t byte = 0;
    auto t = Clock::now();
    // Silence is reported as 0 bytes, not as an error. The lower bound of 8 ms leaves some slack
    // below the nominal wait.
    EXPECT_EQ(serial_.Read(handle_, &byte, 1), 0);
    EXPECT_GE(MsSince(t), 8.0) << "a silent port waits about 10 ms for the first byte";
    EXPECT_LT(MsSince(t), 100.0);

    const uint8_t n = 'N';
    EXPECT_EQ(serial_.Write(handle_, &n, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the 5-byte reply arrives
    // Three of the five reply bytes are read, so two are still waiting when Purge is called.
    for (int i = 0; i < 3; ++i) {
        t = Clock::now();
        EXPECT_EQ(serial_.Read(handle_, &byte, 1), 1);
        EXPECT_LT(MsSince(t), 5.0) << "waiting bytes are returned at once";
    }
    EXPECT_EQ(serial_.Purge(handle_), 1);
}

TEST_F(SerialLinuxTest, OpenIsExclusiveAndFailsForUnknownPorts) {
    handle_ = serial_.Open(12, 115200);
    ASSERT_GE(handle_, 0);
    EXPECT_EQ(serial_.Open(12, 115200), -1) << "a second open of the same port fails";
    // The failed open overwrites lastHandle although the first port is still open, so handle_ is
    // what TearDown must close.
    EXPECT_EQ(serial_.lastHandle, -1);
    EXPECT_EQ(serial_.Open(13, 115200), -1) << "no such COM number";
    std::ofstream(SettingsFile("ports.map"), std::ios::app) << "COM14 /dev/pendra-no-such-device\n";
    EXPECT_EQ(serial_.Open(14, 115200), -1) << "cannot open";
    // Closing the handle of a failed open counts as success, so callers need not test for -1
    // first.
    EXPECT_EQ(serial_.Close(-1), 1);
}

TEST_F(SerialLinuxTest, ADroppedLineFailsWritesAndReads) {
    handle_ = serial_.Open(12, 115200);
    ASSERT_GE(handle_, 0);
    link_->Close();
    const uint8_t w = 'W';
    uint8_t byte = 0;
    // A dead line gives 0 for a write and for a read. For the read that is the same answer as
    // silence, so only the write tells the two apart.
    EXPECT_EQ(serial_.Write(handle_, &w, 1), 0);
    auto t = Clock::now();
    EXPECT_EQ(serial_.Read(handle_, &byte, 1), 0);
    EXPECT_LT(MsSince(t), 50.0);
    EXPECT_EQ(serial_.Close(handle_), 1);
    handle_ = -1;
}

TEST_F(SerialLinuxTest, OnlyTerminalsAreOpenedAndEachRefusalIsToldOnce) {
    const std::string file = SettingsFile("notes.txt");
    std::ofstream(file) << "the user's own text\n";
    const std::string fifo = SettingsFile("a-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO's reader: whatever Pendra would write into it shows up here.
    const int fifoReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoReader, 0);
    struct Case {
        int com;
        std::string path;
    };
    // Among these are a regular file, two character devices that are not terminals and a FIFO, so
    // a test for "is a character device" alone would not be enough to refuse them.
    const std::vector<Case> cases = {
        {20, file}, {21, "/dev/null"}, {22, "/dev/zero"}, {23, fifo}, {24, SettingsFile("")},
    };
    {
        // The inner block closes the stream, which puts the new lines on disk before the first
        // open looks them up.
        std::ofstream map(SettingsFile("ports.map"), std::ios::app);
        for (const auto& c : cases) map << "COM" << c.com << " " << c.path << "\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each path is tried twice below, by Open and by Connect, yet the count may rise by one
        // only.
        const size_t before = notices_.size();
        auto t = Clock::now();
        EXPECT_EQ(serial_.Open(c.com, 115200), -1);
        EXPECT_EQ(g_device.Connect(c.com), kConnectOpenFailed) << "refused at the open, no handshake tried";
        EXPECT_LT(MsSince(t), 1000.0);
        ASSERT_EQ(notices_.size(), before + 1) << "one notice per path, however often it is tried";
        EXPECT_EQ(notices_.back(), "COM" + std::to_string(c.com) + ": " + c.path +
                                       " is not a serial device (a terminal); the port is not opened");
    }
    EXPECT_EQ(ReadAll(file), "the user's own text\n");
    char byte = 0;
    // With no writer left read gives 0, and with one still holding the FIFO it gives -1 because
    // the reader is non-blocking. A result of 1 would mean that a byte had been written.
    EXPECT_LE(::read(fifoReader, &byte, 1), 0) << "nothing was written into the FIFO";
    ::close(fifoReader);
    EXPECT_EQ(notices_.size(), cases.size());

    handle_ = serial_.Open(12, 115200);
    EXPECT_GE(handle_, 0) << "the terminal on the same map still opens";
    // A successful open adds no notice, so the count stays at one per refused path.
    EXPECT_EQ(notices_.size(), cases.size());
}

// Pendra leaves a terminal as it found it: its settings and its exclusive mode are put
// back when the port is closed.
TEST_F(SerialLinuxTest, ClosingRestoresTheTerminalSettingsAndExclusiveMode) {
    for (const bool exclusiveBefore : {false, true}) {
        SCOPED_TRACE(exclusiveBefore ? "exclusive before" : "shared before");
        if (exclusiveBefore && ::geteuid() != 0) continue;  // only root opens an exclusive terminal
        // The test keeps its own descriptor open through the whole round, to look at the terminal
        // before, during and after. O_NOCTTY stops it from becoming the controlling terminal of
        // the test process.
        const int mine = ::open(link_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(mine, 0);
        termios cooked{};
        ASSERT_EQ(::tcgetattr(mine, &cooked), 0);
        // Line editing, echo and character translation are switched on because a raw port has them
        // off; without that difference a missing restore would go unnoticed.
        cooked.c_lflag |= ICANON | ECHO | ISIG;
        cooked.c_iflag |= ICRNL | IXON;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_cc[VMIN] = 1;
        ::cfsetispeed(&cooked, B9600);
        ::cfsetospeed(&cooked, B9600);
        ASSERT_EQ(::tcsetattr(mine, TCSANOW, &cooked), 0);
        // Read back because tcsetattr succeeds even if just some of the changes were taken. The
        // comparison must use what the terminal really holds.
        ASSERT_EQ(::tcgetattr(mine, &cooked), 0);
        if (exclusiveBefore) {
            ASSERT_EQ(::ioctl(mine, TIOCEXCL), 0);
        }

        handle_ = serial_.Open(12, 115200);
        ASSERT_GE(handle_, 0);
        termios during{};
        ASSERT_EQ(::tcgetattr(mine, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while Pendra has it";
        EXPECT_TRUE(Exclusive(mine));
        EXPECT_EQ(serial_.Close(handle_), 1);
        handle_ = -1;

        termios after{};
        ASSERT_EQ(::tcgetattr(mine, &after), 0);
        EXPECT_EQ(after.c_iflag, cooked.c_iflag);
        EXPECT_EQ(after.c_oflag, cooked.c_oflag);
        EXPECT_EQ(after.c_cflag, cooked.c_cflag);
        EXPECT_EQ(after.c_lflag, cooked.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], cooked.c_cc[VMIN]);
        EXPECT_EQ(::cfgetispeed(&after), B9600);
        // Expected false in the first round and true in the second: closing puts back the earlier
        // mode and does not simply clear it.
        EXPECT_EQ(Exclusive(mine), exclusiveBefore);
        ::ioctl(mine, TIOCNXCL);
        ::close(mine);
    }
}
