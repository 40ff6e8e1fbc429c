// CQVApp: finds a program's top-level window by its title, starting the program when no
// such window exists, and brings it to the front.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "output/DesktopAutomation.h"
#include "sync/QVUtil.h"

// One destination program: what to start and what its window title contains.
struct AppDestination {
    const char* destinationText;           // the Destination column's text
    std::vector<const char*> programs;     // the first one installed is started
    std::vector<const char*> titles;       // the title text of each program, same order
};

// '1' ("Excel") and '2' ("NotePad"): the programs of the platform (on Linux LibreOffice
// Calc and the first plain text editor installed; on Windows Excel and Notepad). The tables
// are data of the platform layer.
const AppDestination& ExcelDestination();
const AppDestination& NotepadDestination();

class CQVApp {
public:
    explicit CQVApp(IDesktopAutomation* automation = nullptr);

    // Activates a window whose title contains `title`, starting `program` first when
    // there is none; false when the program cannot be started or its window does not
    // appear within the start-up limit.
    bool OpenApplication(const std::string& program, const std::string& title);
    // The same, telling why it failed.
    enum class OpenResult { Ok, NoDesktop, StartFailed, NoWindow };
    OpenResult OpenApplicationWithResult(const std::string& program, const std::string& title);
    // Finds and activates an existing window; false when there is none.
    bool ActivateWindow(const std::string& title);

    struct SearchRecord {
        std::string pattern;
        WindowId found = 0;
    };
    // The enumeration callback: stores the window and stops (false) when its title
    // contains the pattern (case-sensitive); a title that cannot be read does not match.
    static bool FindWindowProc(const IDesktopAutomation::Window& window, SearchRecord* record);

    IDesktopAutomation& automation() { return *automation_; }
    // The window the last preparation activated, which the lines are typed into; 0 when
    // none was (the lines then go to whichever window has the keyboard focus).
    WindowId Target() const { return target_; }
    // Program exit: a wait for a started program's window ends at once (as NoWindow).
    void Cancel() {
        cancelled_ = true;
        automation_->CancelWaits();
    }
    // How long OpenApplication waits for a started program's window (ms).
    int startLimitMs = 30000;

private:
    // The window of program_ (when one is set) or else the one whose title matches.
    WindowId Search(const std::string& title);
    bool ActivateFound(const std::string& title);
    void Activate(WindowId window);

    IDesktopAutomation* automation_;
    std::string program_;  // the program whose window is looked for; empty: by title only
    CQVUtil util_;
    std::atomic<bool> cancelled_{false};
    std::atomic<WindowId> target_{0};
};
