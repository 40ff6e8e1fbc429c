/*
 * Plays a desktop in memory: it keeps windows, a clipboard and the state of the Control key, and
 * logs what is done to it. Pressing V while Control is down logs a paste with the clipboard text,
 * and Trace and Typed rebuild from that log what a target program would have received. State and
 * log share one non-recursive mutex that Record takes itself, so callers let go of it before they
 * record.
 */
#include "support/FakeDesktop.h"

#include <algorithm>
#include <cctype>

namespace {
std::string Lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 may be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

WindowId FakeDesktop::FindWindowByTitle(const std::string& title) {
    std::lock_guard guard(lock_);
    for (const auto& w : windows)
        if (w.title && Lower(*w.title) == Lower(title)) return w.id;
    return 0;
}

std::vector<IDesktopAutomation::Window> FakeDesktop::TopLevelWindows() {
    std::lock_guard guard(lock_);
    return windows;
}

bool FakeDesktop::StartProgram(const std::string& program) {
    // Recorded before the failure check, so a start that fails still shows in the log.
    Record("start:" + program);
    if (startFails) return false;
    std::lock_guard guard(lock_);
    if (!titleOnStart.empty()) windows.push_back({900, titleOnStart});
    return true;
}

bool FakeDesktop::ProgramInstalled(const std::string& program) {
    std::lock_guard guard(lock_);
    return std::find(installed.begin(), installed.end(), program) != installed.end();
}

bool FakeDesktop::TrySetClipboard(const std::string& text) {
    {
        std::lock_guard guard(lock_);
        if (std::chrono::steady_clock::now() < busyUntil) return false;
        clipboard_ = text;
    }
    return true;
}

void FakeDesktop::Activate(WindowId window) {
    {
        std::lock_guard guard(lock_);
        activated_ = window;
    }
    Record("activate:" + std::to_string(window));
}

bool FakeDesktop::KeyDown(uint8_t vk) {
    std::string clip;
    {
        std::lock_guard guard(lock_);
        // Refused before the Control state changes, so a refused Control press also keeps a later
        // V from pasting. The default of -1 matches no uint8_t.
        if (vk == refusedKey) return false;
        if (vk == kVkControl) controlDown_ = true;
        clip = clipboard_;
    }
    Record("down:" + std::to_string(vk));
    bool paste;
    {
        std::lock_guard guard(lock_);
        paste = vk == kVkV && controlDown_;
    }
    if (paste) Record("paste:" + clip);
    return true;
}

bool FakeDesktop::KeyUp(uint8_t vk) {
    {
        std::lock_guard guard(lock_);
        if (vk == kVkControl) controlDown_ = false;
    }
    Record("up:" + std::to_string(vk));
    return true;
}

bool FakeDesktop::WaitForPasteTaken(int) {
    std::lock_guard guard(lock_);
    // An id of 0 means that no window has been activated yet, so the closed-window check is
    // skipped.
    if (pasteNeverTaken || (activated_ != 0 && !ExistsLocked(activated_))) return false;
    // With 2, the first paste leaves 1 and the second reaches 0 and closes all windows, yet still
    // counts as taken. With 0 or -1 nothing is counted.
    if (windowsCloseAfterPastes > 0 && --windowsCloseAfterPastes == 0) windows.clear();
    return true;
}

bool FakeDesktop::WindowExists(WindowId window) {
    std::lock_guard guard(lock_);
    return ExistsLocked(window);
}

bool FakeDesktop::ExistsLocked(WindowId window) const {
    for (const auto& w : windows)
        if (w.id == window) return true;
    return false;
}

void FakeDesktop::Record(const std::string& what) {
    std::lock_guard guard(lock_);
    events_.push_back({what, std::chrono::steady_clock::now()});
}

std::vector<FakeDesktop::Event> FakeDesktop::Events() {
    std::lock_guard guard(lock_);
    return events_;
}

std::vector<std::string> FakeDesktop::Trace() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.what);
    return out;
}

std::string FakeDesktop::Typed(size_t from) {
    std::string out;
    const auto events = Events();
    for (size_t i = from; i < events.size(); ++i) {
        const auto& e = events[i];
        // Key events are compared whole, so "down:90" is not read as a tab. "paste:ab", "down:9",
        // "paste:c" gives "ab<TAB>c"; releases and activations add nothing.
        if (e.what.rfind("paste:", 0) == 0) out += e.what.substr(6);
        else if (e.what == "down:9") out += "<TAB>";
        else if (e.what == "down:13") out += "<ENTER>";
        else if (e.what == "down:10") out += "<0A>";
    }
    return out;
}
