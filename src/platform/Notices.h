// Notices: what the platform layer has to tell the person using Pendra (a ports.map line
// that cannot be used, a port path that is no serial device). The platform layer shows
// nothing itself; a front end registers a receiver that puts each notice where the
// person looks (standard error, the log pane). Notices given before a receiver is
// registered are kept and handed to it, in order, when it registers.
//
// Each notice is one line of text without a line end; control bytes in it (from a file or
// a device name) are shown escaped as \xHH.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using NoticeReceiver = std::function<void(const std::string& text)>;

namespace detail {
struct NoticeChannel {
    /// Guards receiver and kept, and is held while the receiver runs, so notices reach
    /// it one at a time and in the order given. A receiver must not give a notice itself.
    std::mutex lock;
    NoticeReceiver receiver;
    std::vector<std::string> kept;
};
inline NoticeChannel& Notices() {
    static NoticeChannel channel;
    return channel;
}
inline std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
}  // namespace detail

// Registers the receiver of every notice (an empty one keeps notices again) and hands it
// the notices kept so far. Any thread; the receiver runs on the thread that gives a notice.
inline void SetNoticeReceiver(NoticeReceiver receiver) {
    auto& channel = detail::Notices();
    std::lock_guard guard(channel.lock);
    channel.receiver = std::move(receiver);
    if (!channel.receiver) return;
    for (const auto& text : channel.kept) channel.receiver(text);
    channel.kept.clear();
}

// Gives a notice: to the receiver at once, or kept for it.
inline void Notify(const std::string& text) {
    auto& channel = detail::Notices();
    std::lock_guard guard(channel.lock);
    if (channel.receiver)
        channel.receiver(detail::Escaped(text));
    else
        channel.kept.push_back(detail::Escaped(text));
}

}  // namespace platform
