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

int CPendraDlg::PrepareExcel() {
    if (!PickProgram(app.automation(), ExcelDestination(), &appExe, &appTitle)) return kResultExcelFailed;
    return app.OpenApplication(appExe, appTitle) ? kResultOk : kResultExcelFailed;
}

int CPendraDlg::PrepareNotepad() {
    if (!PickProgram(app.automation(), NotepadDestination(), &appExe, &appTitle)) return kResultNotepadFailed;
    return app.OpenApplication(appExe, appTitle) ? kResultOk : kResultNotepadFailed;
}

void CPendraDlg::TypeLine() {
    char* segment = g_outLine;
    for (char* p = g_outLine; *p != 0; ++p) {
        const char c = *p;
        if (c != '\t' && c != '\r' && c != '\n') continue;
        *p = 0;
        PasteText(segment);
        app.automation().KeyDown(static_cast<uint8_t>(c));
        Pause(5);
        app.automation().KeyUp(static_cast<uint8_t>(c));
        Pause(5);
        segment = p + 1;
    }
    PasteText(segment);
}

void CPendraDlg::PasteText(const std::string& text) {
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
}
