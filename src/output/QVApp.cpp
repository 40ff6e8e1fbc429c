/*
 * Brings one program's window to the front and remembers it as the target of the typing that
 * follows. An existing window is tried first; only when none is found is the program started, and
 * its window is then polled for until it appears, the time limit passes or the wait is cancelled.
 * The target is zeroed before each attempt, so a failed one leaves no window of an earlier
 * delivery behind.
 */
#include "output/QVApp.h"

#include <chrono>
#include <thread>

CQVApp::CQVApp(IDesktopAutomation* automation)
    : automation_(automation ? automation : &SystemDesktopAutomation()) {}

bool CQVApp::FindWindowProc(const IDesktopAutomation::Window& window, SearchRecord* record) {
    if (!window.title || window.title->find(record->pattern) == std::string::npos) return true;
    record->found = window.id;
    return false;
}

WindowId CQVApp::Search(const std::string& title) {
    // From the surest match to the loosest: the program's own window, the whole title ignoring
    // case, then the first title containing the text.
    if (!program_.empty())
        if (WindowId own = automation_->FindWindowOfProgram(program_)) return own;
    if (WindowId exact = automation_->FindWindowByTitle(title)) return exact;
    SearchRecord record{title, 0};
    for (const auto& window : automation_->TopLevelWindows())
        if (!FindWindowProc(window, &record)) break;
    return record.found;
}

void CQVApp::Activate(WindowId window) {
    automation_->Activate(window);
    target_ = window;
}

bool CQVApp::ActivateWindow(const std::string& title) {
    // Without this, Search would still prefer the window of the program opened last.
    program_.clear();
    return ActivateFound(title);
}

bool CQVApp::ActivateFound(const std::string& title) {
    target_ = 0;
    if (!automation_->Available()) return false;
    WindowId window = Search(title);
    if (!window) return false;
    Activate(window);
    return true;
}

bool CQVApp::OpenApplication(const std::string& program, const std::string& title) {
    return OpenApplicationWithResult(program, title) == OpenResult::Ok;
}

CQVApp::OpenResult CQVApp::OpenApplicationWithResult(const std::string& program, const std::string& title) {
    target_ = 0;
    if (!automation_->Available()) return OpenResult::NoDesktop;
    program_ = program;
    if (ActivateFound(title)) return OpenResult::Ok;
    if (!automation_->StartProgram(program)) return OpenResult::StartFailed;
    // The wait for the started program's window is bounded: a program whose title never
    // matches fails the preparation instead of blocking the thread for ever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(startLimitMs);
    WindowId window = 0;
    // The search comes before the limit is checked, so even a limit of 0 looks once more after the
    // start.
    while (!(window = Search(title))) {
        if (cancelled_ || std::chrono::steady_clock::now() >= end) return OpenResult::NoWindow;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Activate(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return OpenResult::Ok;
}
