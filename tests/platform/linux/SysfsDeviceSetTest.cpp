/*
 * Checks how serial ports are found on Linux, against a made-up /sys and /dev in the settings
 * folder, so the results do not depend on the machine's hardware. FindSerialDevices reads the tree
 * directly, LinuxDeviceEnumerator pairs its devices with numbers from a ComPortMap for CQVPort to
 * scan, and the hot-plug monitor watches the same tree for changes. The last test alone uses the
 * real system, and so checks only what holds on any machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/ComPortMap.h"
#include "platform/linux/HotPlugMonitorLinux.h"
#include "platform/linux/SysfsDeviceSet.h"
#include "ports/QVPort.h"
#include "support/PortScenario.h"

namespace fs = std::filesystem;

namespace {
// The added line end is how sysfs attributes read too; the identity keys expected below hold none,
// so the reader has to strip it.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// A folder laid out like /sys: a USB serial adapter, a USB modem without a serial number, an
// RFCOMM port, a real UART, a UART placeholder and a virtual console.
class FakeSysfs : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        root_ = fs::path(folder_.path()) / "sys";
        dev_ = fs::path(folder_.path()) / "dev";
        fs::create_directories(dev_);
        // The ids and names sit on 1-2, the interface number on 1-2:1.0, and the tty's device link
        // points one level deeper still, so the search has to climb from the link's target. For
        // the modem below, the link ends at the interface folder itself.
        const fs::path usb = root_ / "devices/pci0000:00/usb1/1-2";
        Write(usb / "idVendor", "0403");
        Write(usb / "idProduct", "6001");
        Write(usb / "manufacturer", "QuorVex");
        Write(usb / "product", "VEL Cradle");
        Write(usb / "serial", "A1B2C3");
        Write(usb / "1-2:1.0/bInterfaceNumber", "00");
        fs::create_directories(usb / "1-2:1.0/ttyUSB0");
        AddTty("ttyUSB0", usb / "1-2:1.0/ttyUSB0");

        // With no serial file, the identity falls back to the place on the bus: folder 1-3 and
        // interface 00 give usb-path:1-3:00.
        const fs::path modem = root_ / "devices/pci0000:00/usb1/1-3";
        Write(modem / "idVendor", "2341");
        Write(modem / "idProduct", "0043");
        Write(modem / "1-3:1.0/bInterfaceNumber", "00");
        AddTty("ttyACM0", modem / "1-3:1.0");

        AddTty("rfcomm0", {});
        const fs::path uart = root_ / "devices/platform/serial8250/tty/ttyS0";
        AddTty("ttyS0", uart);
        Write(root_ / "class/tty/ttyS0/type", "4");
        AddTty("ttyS1", root_ / "devices/platform/serial8250/tty/ttyS1");
        Write(root_ / "class/tty/ttyS1/type", "0");
        // Like rfcomm0 this has a node and no device link, yet it must not be listed, so a missing
        // link cannot be what decides.
        AddTty("tty1", {});
        fs::create_directories(root_ / "class/tty/ttyUSB9");  // no node in /dev
    }
    void AddTty(const std::string& name, const fs::path& device) {
        fs::create_directories(root_ / "class/tty" / name);
        if (!device.empty()) {
            fs::create_directories(device);
            fs::create_directory_symlink(device, root_ / "class/tty" / name / "device");
        }
        std::ofstream(dev_ / name) << "";
    }
    fs::path root_, dev_;
};
}  // namespace

TEST_F(FakeSysfs, FindsUsbRfcommAndRealUartsWithTheirNames) {
    auto devices = platform::FindSerialDevices((root_ / "class/tty").string(), dev_.string());
    // ttyS1 (type 0), tty1 and ttyUSB9 drop out. The rest come in byte order of their names, which
    // the indexes below rely on.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].node, "rfcomm0");
    EXPECT_EQ(devices[0].friendlyName, "Bluetooth serial port (rfcomm0)");
    EXPECT_EQ(devices[1].node, "ttyACM0");
    EXPECT_EQ(devices[1].friendlyName, "USB serial port (ttyACM0)");
    EXPECT_EQ(devices[1].identityKey, "usb-path:1-3:00");
    EXPECT_EQ(devices[2].node, "ttyS0");
    EXPECT_EQ(devices[2].identityKey, "ttyS0");
    EXPECT_EQ(devices[3].node, "ttyUSB0");
    EXPECT_EQ(devices[3].friendlyName, "QuorVex VEL Cradle (ttyUSB0)");
    EXPECT_EQ(devices[3].identityKey, "usb:0403:6001:A1B2C3:00");
    EXPECT_EQ(devices[3].devicePath, (dev_ / "ttyUSB0").string());
}

TEST_F(FakeSysfs, TheDeviceSetGivesStableComNumbersAndTheKindsFollow) {
    // ttyS0 takes 20 from this line; the others get the lowest free numbers from 3 up in node
    // order: rfcomm0 3, ttyACM0 4, ttyUSB0 5. The set is ordered by number, which puts ttyS0 last.
    std::ofstream(SettingsFile("ports.map")) << "COM20 " << (dev_ / "ttyS0").string() << " My own UART\n";
    platform::ComPortMap map;
    platform::LinuxDeviceEnumerator enumerator((root_ / "class/tty").string(), dev_.string(), &map);
    auto set = enumerator.PresentDevices();
    ASSERT_TRUE(set);
    ASSERT_EQ(set->size(), 4u) << "ttyS0 appears once, under the person's own number";
    EXPECT_EQ(set->at(0).portName, "COM3");
    EXPECT_EQ(set->at(1).portName, "COM4");
    EXPECT_EQ(set->at(2).portName, "COM5");
    EXPECT_EQ(set->at(3).portName, "COM20");
    EXPECT_EQ(set->at(3).friendlyName, "My own UART");
    EXPECT_EQ(map.DevicePath(5).value_or(""), (dev_ / "ttyUSB0").string());

    CQVPort ports(&enumerator);
    ports.ScanPorts();
    EXPECT_EQ(g_portLink[3], kLinkBluetooth);
    EXPECT_EQ(g_portLink[5], kLinkMakerUsb);
    EXPECT_EQ(g_portLink[4], kLinkOther);

    // Nothing is handed over from the first map, so the 5 has to come from ports.map.
    platform::ComPortMap again;  // the next run
    EXPECT_EQ(again.NumberForIdentity("usb:0403:6001:A1B2C3:00"), 5);
}

TEST_F(FakeSysfs, HotPlugRescansNoticeDevicesComingAndGoing) {
    platform::LinuxHotPlugMonitor::Options options;
    options.sysClassTty = (root_ / "class/tty").string();
    options.devRoot = dev_.string();
    // The kernel sends no messages about this made-up tree, so only the rescans can notice a
    // change in it.
    options.useNetlink = false;
    options.rescanMs = 50;
    options.debounceMs = 20;
    platform::LinuxHotPlugMonitor monitor(options);
    std::mutex lock;
    std::vector<uint32_t> events;
    // The callback may run on another thread than the test, so events is touched only under the
    // lock, and seen hands back a copy.
    ASSERT_TRUE(monitor.Start([&](uint32_t e) {
        std::lock_guard guard(lock);
        events.push_back(e);
    }));
    auto seen = [&] {
        std::lock_guard guard(lock);
        return events;
    };
    EXPECT_EQ(monitor.Source(), "rescan");
    fs::remove(dev_ / "rfcomm0");
    ASSERT_TRUE(WaitFor([&] { return seen().size() == 1; }, 8000));
    EXPECT_EQ(seen()[0], kDeviceRemoval);
    std::ofstream(dev_ / "rfcomm0") << "";
    ASSERT_TRUE(WaitFor([&] { return seen().size() == 2; }, 8000));
    EXPECT_EQ(seen()[1], kDeviceArrival);
    // Unplugged and plugged in again between two looks: the node is never missing, but it
    // is made anew (another inode under the same name), which is a removal and an arrival.
    std::ofstream(dev_ / "ttyUSB0.new") << "";
    // Writing to ttyUSB0 directly would keep its inode. The temporary name has no entry under
    // class/tty, so it brings no event of its own.
    fs::rename(dev_ / "ttyUSB0.new", dev_ / "ttyUSB0");
    ASSERT_TRUE(WaitFor([&] { return seen().size() == 4; }, 8000)) << seen().size();
    EXPECT_EQ(seen()[2], kDeviceRemoval);
    EXPECT_EQ(seen()[3], kDeviceArrival);
    // Stopped while lock and events still exist, because the callback refers to both.
    monitor.Stop();
}

TEST(RealSysfsTest, TheMachinesOwnDevicesCanBeListed) {
    // Must work on any machine, also one without a single serial device.
    auto devices = platform::FindSerialDevices();
    for (const auto& d : devices) {
        EXPECT_FALSE(d.identityKey.empty()) << d.node;
        EXPECT_NE(d.friendlyName.find(d.node), std::string::npos);
    }
    platform::LinuxHotPlugMonitor monitor;
    // Real devices may come or go meanwhile, so the events are ignored and only a successful start
    // is checked.
    EXPECT_TRUE(monitor.Start([](uint32_t) {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    monitor.Stop();
}
