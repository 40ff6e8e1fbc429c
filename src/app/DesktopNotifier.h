// IDesktopNotifier: a message for the desktop's notification area at the end of a job and
// for a pushed record that was not delivered. The dialog only builds the texts; how they
// reach the desktop (D-Bus in the Qt window and in pendra-sync, nothing where there is no
// session bus) is the implementation's.
#pragma once

#include <string>
#include <vector>

class IDesktopNotifier {
public:
    virtual ~IDesktopNotifier() = default;
    // From any thread. Never waits for the desktop and never fails the caller: a desktop
    // without a notification service simply shows nothing.
    virtual void Notify(const std::string& summary, const std::string& body) = 0;
};

// The notification texts are the program's own and reach another program: bytes outside
// printable ASCII become '?', and a text is cut at kMaxNotificationText bytes.
inline constexpr size_t kMaxNotificationText = 400;
std::string NotificationSafeText(const std::string& text);

// "3 collectors synchronised, 1 failed: VEL-Nori[A1B2C3]": `collectors` synchronisations
// the job began, the names of those that failed (at most three named, then "and N more").
std::string JobNotificationText(int collectors, const std::vector<std::string>& failedNames);
// "A record pushed by VEL-Nori[A1B2C3] was not delivered".
std::string PushNotDeliveredText(const std::string& collector);
