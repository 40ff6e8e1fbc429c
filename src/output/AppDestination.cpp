// The application destinations: preparing the target window and typing lines into it
// through the clipboard and key strokes.
#include <chrono>
#include <cstring>
#include <thread>

#include "app/PendraDlg.h"
#include "sync/DecodedRecord.h"

namespace {
constexpr int kClipboardRetryMs = 5;
constexpr int kClipboardLimitMs = 1000;
constexpr int kPasteTakenLimitMs = 1000;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The first program of the destination that is installed, with its title text.
bool PickProgram(IDesktopAutomation& desktop, const AppDestination& destination, std::string* program,
                 std::string* title) {
    for (size_t i = 0; i < destination.programs.size(); ++i) {
        if (desktop.ProgramInstalled(destination.programs[i])) {
            *program = destination.programs[i];
            *title = destination.titles[i];
            return true;
        }
    }
    return false;
}
}  // namespace

namespace {
std::string ProgramList(const AppDestination& destination) {
    std::string list;
    for (const char* program : destination.programs) list += (list.empty() ? "" : ", ") + std::string(program);
    return list;
}
}  // namespace

int CPendraDlg::PrepareApplication(const AppDestination& destination, int failure) {
    if (!PickProgram(app.automation(), destination, &appExe, &appTitle)) {
        appError_ = "no program for it is installed (looked for " + ProgramList(destination) + ")";
        return failure;
    }
    switch (app.OpenApplicationWithResult(appExe, appTitle)) {
        case CQVApp::OpenResult::Ok: return kResultOk;
        case CQVApp::OpenResult::NoDesktop: appError_ = "there is no desktop to type into (no display)"; break;
        case CQVApp::OpenResult::StartFailed: appError_ = appExe + " could not be started"; break;
        case CQVApp::OpenResult::NoWindow:
            appError_ = "no window titled \"" + appTitle + "\" appeared within " +
                        std::to_string(app.startLimitMs / 1000) + " s of starting " + appExe;
            break;
    }
    return failure;
}

int CPendraDlg::PrepareExcel() { return PrepareApplication(ExcelDestination(), kResultExcelFailed); }

int CPendraDlg::PrepareNotepad() { return PrepareApplication(NotepadDestination(), kResultNotepadFailed); }

void CPendraDlg::TypeLine() {
    char* segment = g_outLine;
    char previous = 0;  // the delimiter that ended the previous segment
    for (char* p = g_outLine; *p != 0; ++p) {
        const char c = *p;
        if (c != '\t' && c != '\r' && c != '\n') continue;
        *p = 0;
        // A line feed ends a line as a carriage return does (no key carries 0x0A); the line
        // feed right after a carriage return belongs to that one Return.
        const bool pairedLineFeed = c == '\n' && previous == '\r' && segment == p;
        if (!pairedLineFeed) {
            PasteText(segment);
            const uint8_t key = c == '\t' ? kVkTab : kVkReturn;
            app.automation().KeyDown(key);
            Pause(5);
            app.automation().KeyUp(key);
            Pause(5);
        }
        previous = c;
        segment = p + 1;
    }
    PasteText(segment);
}

void CPendraDlg::PasteText(const std::string& text) {
    // Nothing to paste between two keys: a spreadsheet answers an empty paste with an
    // error box that would swallow the keys after it.
    if (text.empty()) return;
    auto& desktop = app.automation();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipboardLimitMs);
    while (!desktop.TrySetClipboard(text)) {
        if (std::chrono::steady_clock::now() >= end) return;  // busy: this piece is skipped
        Pause(kClipboardRetryMs);
    }
    SendPasteKeys();
}

void CPendraDlg::SendPasteKeys() {
    auto& desktop = app.automation();
    desktop.KeyDown(kVkControl);
    Pause(5);
    desktop.KeyDown(kVkV);
    Pause(5);
    desktop.KeyUp(kVkV);
    Pause(10);
    desktop.KeyUp(kVkControl);
    Pause(5);
    // A program handles a paste some time after its keys (it asks for the clipboard's text
    // first); the next key or text must wait for that.
    desktop.WaitForPasteTaken(kPasteTakenLimitMs);
}
