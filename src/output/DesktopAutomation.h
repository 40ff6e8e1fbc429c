// What typing into another program's window needs from the desktop: the top-level windows
// with their titles, activation, starting a program, the clipboard and key strokes by
// virtual-key code. The X11 and Wayland backends implement it; tests use a recording fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using WindowId = uint64_t;  // 0: no window

inline constexpr uint8_t kVkTab = 0x09;
inline constexpr uint8_t kVkLineFeed = 0x0A;  // a code no key carries
inline constexpr uint8_t kVkReturn = 0x0D;
inline constexpr uint8_t kVkControl = 0x11;
inline constexpr uint8_t kVkV = 0x56;

class IDesktopAutomation {
public:
    virtual ~IDesktopAutomation() = default;
    // False when there is no desktop to work with (no display, or one that lets no program
    // type into another's window).
    virtual bool Available() = 0;
    // Why Available() was false last, as the end of an error line.
    virtual std::string UnavailableReason() { return "there is no desktop to type into (no display)"; }
    // A top-level window of the program started by `program` (a command of the platform's
    // table), found by what the desktop knows of it besides its title (Wayland's app id);
    // 0 when none is or the desktop cannot tell.
    virtual WindowId FindWindowOfProgram(const std::string& program) {
        (void)program;
        return 0;
    }
    // A top-level window whose title equals `title`, ignoring case; 0 when none.
    virtual WindowId FindWindowByTitle(const std::string& title) = 0;
    struct Window {
        WindowId id;
        std::optional<std::string> title;  // none when it cannot be read
    };
    // False for a desktop that can neither list nor activate windows (the portal's): its one
    // "window" is whichever has the keyboard focus.
    virtual bool SeesWindows() { return true; }
    // Every top-level window, visible or hidden, in the system's order.
    virtual std::vector<Window> TopLevelWindows() = 0;
    // Brings the window to the front and gives it the keyboard focus.
    virtual void Activate(WindowId window) = 0;
    // Starts the program; false when it cannot be started.
    virtual bool StartProgram(const std::string& program) = 0;
    // True when `program` can be started (found on the path).
    virtual bool ProgramInstalled(const std::string& program) = 0;
    // Tries once to put the text on the clipboard; false when the clipboard is busy.
    virtual bool TrySetClipboard(const std::string& text) = 0;
    // True for a desktop without a clipboard to paste from, which types each character as a
    // key of its own instead (TypeText); false when the stroke or a character could not be sent.
    virtual bool TypesText() { return false; }
    virtual bool TypeText(const std::string& text) {
        (void)text;
        return false;
    }
    // Press and release of a key by its virtual-key code; false when the stroke could not
    // be sent (no key carries the code, the desktop refused the event).
    virtual bool KeyDown(uint8_t virtualKey) = 0;
    virtual bool KeyUp(uint8_t virtualKey) = 0;
    // After the paste keys: waits (at most `ms`) until the window has taken the clipboard's
    // text, so that the keys after it cannot overtake the paste; false when it was not taken
    // within that time. A desktop that cannot tell returns true at once.
    virtual bool WaitForPasteTaken(int ms) {
        (void)ms;
        return true;
    }
    // Program exit: a wait of the desktop's own (the portal's wait for a click) ends at once.
    virtual void CancelWaits() {}
    // True while the window is still there (it has not been closed).
    virtual bool WindowExists(WindowId window) = 0;
};

// True for an environment entry ("NAME=value") that a program Pendra starts must not
// inherit: every PG* variable (PGPASSWORD, PGPASSFILE, PGSSLKEY, ...), which holds or
// leads to the central database's secrets. `ignoreCase` where names are not case-sensitive
// (Windows).
template <typename Char>
bool IsWithheldVariable(const Char* entry, bool ignoreCase) {
    if (!entry || entry[0] == 0) return false;
    const auto is = [ignoreCase](Char c, char upper) {
        return c == static_cast<Char>(upper) || (ignoreCase && c == static_cast<Char>(upper - 'A' + 'a'));
    };
    return is(entry[0], 'P') && is(entry[1], 'G');
}

// The platform's desktop (on Linux the Wayland one in a Wayland session, X11 otherwise);
// never null.
IDesktopAutomation& SystemDesktopAutomation();
