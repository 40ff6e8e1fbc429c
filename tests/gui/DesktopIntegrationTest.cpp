// The window as a citizen of the desktop: its notifications on a private session bus with a
// stand-in notification service.
#include <QDBusConnection>

#include "desktop/PrivateSessionBus.h"
#include "gui/DesktopNotifierQt.h"
#include "gui/GuiFixture.h"
#include "support/TempFolder.h"

TEST_F(GuiTest, TheEndOfAJobIsToldToTheDesktopsNotificationService) {
    TempFolder busFolder;
    PrivateSessionBus bus(busFolder.path());
    ASSERT_TRUE(bus.Started()) << bus.Log();
    // This test's process has not reached any session bus yet: Qt connects to this one.
    SetEnvironment("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());
    QtDesktopNotifier notifier;
    dlg_->SetNotifier(&notifier);
    ConnectCollector(3, "QVAA000033");
    ConnectCollector(4, "QVAA000044");
    transport_.At(4)->AddFault(*velsim::ParseFault("N:refuse", nullptr));
    dlg_->SyncAllRows();  // the job, on this thread; the notification goes out from the event loop
    ASSERT_TRUE(WaitUntil([&] { return !bus.Notifications().empty(); }, 20000)) << LogText() << bus.Log();
    EXPECT_EQ(bus.Notifications(),
              std::vector<std::string>{"Pendra\tpendra\tPendra\t2 collectors synchronised, 1 failed: VEL-Nori[000044]"})
        << LogText();
    EXPECT_EQ(boxes_.size(), 1u) << "the job's box as well";
}
