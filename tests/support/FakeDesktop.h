// A recording desktop: windows with titles, a clipboard that can be held busy, and a log of
// every paste and key stroke with the time it happened. It can refuse a key, never take a
// paste, or close its windows after some pastes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "output/DesktopAutomation.h"
#include "output/QVApp.h"

class FakeDesktop : public IDesktopAutomation {
public:
    struct Event {
        std::string what;  // "paste:<text>", "down:<vk>", "up:<vk>", "activate:<id>", "start:<program>"
        std::chrono::steady_clock::time_point at;
    };

    bool available = true;
    std::vector<Window> windows;
    // The first program of each destination (the platform's tables), as a desktop has them.
    std::vector<std::string> installed = {NotepadDestination().programs[0], ExcelDestination().programs[0]};
    // A started program opens a window with this title (none when empty).
    std::string titleOnStart;
    bool startFails = false;
    // The clipboard refuses until this time.
    std::chrono::steady_clock::time_point busyUntil{};
    // Presses of this virtual key are refused (not sent, not recorded); -1: none.
    int refusedKey = -1;
    // No paste is ever fetched: WaitForPasteTaken says so at once.
    bool pasteNeverTaken = false;
    // Counts down at each paste taken; when it reaches 0 every window is closed. -1: never.
    int windowsCloseAfterPastes = -1;

    bool Available() override { return available; }
    WindowId FindWindowByTitle(const std::string& title) override;
    std::vector<Window> TopLevelWindows() override;
    void Activate(WindowId window) override;
    bool StartProgram(const std::string& program) override;
    bool ProgramInstalled(const std::string& program) override;
    bool TrySetClipboard(const std::string& text) override;
    bool KeyDown(uint8_t vk) override;
    bool KeyUp(uint8_t vk) override;
    // Not taken when told so, or when the window activated last has been closed.
    bool WaitForPasteTaken(int ms) override;
    bool WindowExists(WindowId window) override;

    std::vector<Event> Events();
    // The events as text only.
    std::vector<std::string> Trace();
    // What the typed keys and pastes amount to: pasted texts, "<TAB>", "<ENTER>", "<0A>";
    // from the event of index `from` on.
    std::string Typed(size_t from = 0);

private:
    void Record(const std::string& what);
    std::mutex lock_;
    std::vector<Event> events_;
    std::string clipboard_;
    bool controlDown_ = false;
    WindowId activated_ = 0;
    bool ExistsLocked(WindowId window) const;
};
