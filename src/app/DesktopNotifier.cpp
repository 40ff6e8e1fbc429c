/*
 * Builds the texts of desktop notifications and reduces text to short printable ASCII. The two
 * message builders insert collector names as given, without calling NotificationSafeText.
 */
#include "app/DesktopNotifier.h"

#include <algorithm>

std::string NotificationSafeText(const std::string& text) {
    std::string safe;
    safe.reserve(std::min(text.size(), kMaxNotificationText));
    for (const char c : text) {
        if (safe.size() >= kMaxNotificationText) break;
        const auto byte = static_cast<unsigned char>(c);
        safe += byte >= 0x20 && byte < 0x7F ? c : '?';
    }
    return safe;
}

std::string JobNotificationText(int collectors, const std::vector<std::string>& failedNames) {
    std::string text = std::to_string(collectors) + (collectors == 1 ? " collector" : " collectors") + " synchronised";
    if (failedNames.empty()) return text;
    text += ", " + std::to_string(failedNames.size()) + " failed: ";
    constexpr size_t kNamed = 3;
    for (size_t i = 0; i < failedNames.size() && i < kNamed; ++i) text += (i > 0 ? ", " : "") + failedNames[i];
    // With five failed names A to E the text ends in "5 failed: A, B, C and 2 more".
    if (failedNames.size() > kNamed) text += " and " + std::to_string(failedNames.size() - kNamed) + " more";
    return text;
}

std::string PushNotDeliveredText(const std::string& collector) {
    return "A record pushed by " + collector + " was not delivered";
}
