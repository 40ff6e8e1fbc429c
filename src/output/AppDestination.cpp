// The application destinations: preparing the target window and typing lines into it
// through the clipboard and key strokes.
#include <chrono>
#include <cstring>
#include <thread>

#include "output/AppDestination.h"

#include "output/DestinationKinds.h"
#include "sync/SyncResults.h"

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

int CDesktopTyping::Prepare(const AppDestination& destination, int failure) {
    if (!PickProgram(app_.automation(), destination, &program, &title)) {
        error = "no program for it is installed (looked for " + ProgramList(destination) + ")";
        return failure;
    }
    switch (app_.OpenApplicationWithResult(program, title)) {
        case CQVApp::OpenResult::Ok: return kResultOk;
        case CQVApp::OpenResult::NoDesktop: error = app_.automation().UnavailableReason(); break;
        case CQVApp::OpenResult::StartFailed: error = program + " could not be started"; break;
        case CQVApp::OpenResult::NoWindow:
            error = "no window titled \"" + title + "\" appeared within " +
                    std::to_string(app_.startLimitMs / 1000) + " s of starting " + program;
            break;
    }
    return failure;
}

int ApplicationDestination::Prepare(int, const SlotSettings&) { return typing_.Prepare(programs_, kind_.prepareFailure); }

std::string ApplicationDestination::LineFailedText(const std::string& collector, int32_t atLine) const {
    std::string line = "ERROR: Cannot type the lines of " + collector + " into " + kind_.name + " (" + typing_.program +
                       "): " + typing_.typingError;
    // Where the download stopped: the lines before it are in the window.
    if (atLine > 0) line += " (at line " + std::to_string(atLine) + ")";
    return line + "\r\n";
}

std::string ApplicationDestination::PrepareFailedText(const std::string&, const std::string& collector) const {
    return "ERROR: Cannot type the lines of " + collector + " into " + kind_.name + ": " + typing_.error + "\r\n";
}

std::unique_ptr<IDestination> MakeExcelDestination(const DestinationKind& kind, DestinationServices& services) {
    return std::make_unique<ApplicationDestination>(kind, ExcelDestination(), services);
}

std::unique_ptr<IDestination> MakeNotepadDestination(const DestinationKind& kind, DestinationServices& services) {
    return std::make_unique<ApplicationDestination>(kind, NotepadDestination(), services);
}

namespace {
const char* KeyName(uint8_t key) {
    switch (key) {
        case kVkTab: return "Tab";
        case kVkReturn: return "Enter";
        case kVkControl: return "Control";
        case kVkV: return "V";
        default: return "a";
    }
}

// Press, 5 ms, release, 5 ms. The release is sent even when the press was refused, so that
// no key is left held down.
bool Stroke(IDesktopAutomation& desktop, uint8_t key, std::string* why) {
    const bool pressed = desktop.KeyDown(key);
    Pause(5);
    const bool released = desktop.KeyUp(key);
    Pause(5);
    if (pressed && released) return true;
    *why = std::string("the ") + KeyName(key) + " key could not be sent";
    return false;
}
}  // namespace

bool CDesktopTyping::TypeLine(char* line) {
    typingError.clear();
    // The window the preparation activated must still be there: what is typed after it
    // has gone lands in whichever window has the focus then, or nowhere.
    const WindowId target = app_.Target();
    if (target != 0 && !app_.automation().WindowExists(target)) {
        typingError = "its window was closed";
        return false;
    }
    char* segment = line;
    char previous = 0;  // the delimiter that ended the previous segment
    for (char* p = line; *p != 0; ++p) {
        const char c = *p;
        if (c != '\t' && c != '\r' && c != '\n') continue;
        *p = 0;
        // A line feed ends a line as a carriage return does (no key carries 0x0A); the line
        // feed right after a carriage return belongs to that one Return.
        const bool pairedLineFeed = c == '\n' && previous == '\r' && segment == p;
        if (!pairedLineFeed) {
            // The first piece the window did not take ends the line: the keys after it
            // would put the rest in the wrong place.
            if (!PasteText(segment)) return false;
            if (!Stroke(app_.automation(), c == '\t' ? kVkTab : kVkReturn, &typingError)) return false;
        }
        previous = c;
        segment = p + 1;
    }
    return PasteText(segment);
}

bool CDesktopTyping::PasteText(const std::string& text) {
    // Nothing to paste between two keys: a spreadsheet answers an empty paste with an
    // error box that would swallow the keys after it.
    if (text.empty()) return true;
    auto& desktop = app_.automation();
    if (desktop.TypesText()) {
        if (desktop.TypeText(text)) return true;
        typingError = "the text could not be typed (the desktop refused a key)";
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipboardLimitMs);
    while (!desktop.TrySetClipboard(text)) {
        if (std::chrono::steady_clock::now() >= end) {
            typingError = "the clipboard stayed busy for " + std::to_string(kClipboardLimitMs / 1000) + " s";
            return false;
        }
        Pause(kClipboardRetryMs);
    }
    return SendPasteKeys();
}

bool CDesktopTyping::SendPasteKeys() {
    auto& desktop = app_.automation();
    bool sent = desktop.KeyDown(kVkControl);
    Pause(5);
    if (sent) {
        // V only while Control is held: alone it would type a letter.
        sent = desktop.KeyDown(kVkV);
        Pause(5);
        sent = desktop.KeyUp(kVkV) && sent;
        Pause(10);
    }
    // Control is released whatever came of the rest, so that it is not left held down.
    sent = desktop.KeyUp(kVkControl) && sent;
    Pause(5);
    if (!sent) {
        typingError = "the paste keys (Ctrl+V) could not be sent";
        return false;
    }
    // A program handles a paste some time after its keys (it asks for the clipboard's text
    // first); the next key or text must wait for that. A text never asked for was never
    // pasted.
    if (!desktop.WaitForPasteTaken(kPasteTakenLimitMs)) {
        const WindowId target = app_.Target();
        typingError = target != 0 && !desktop.WindowExists(target)
                           ? "its window was closed"
                           : "the window did not take the pasted text within " +
                                 std::to_string(kPasteTakenLimitMs / 1000) + " s";
        return false;
    }
    return true;
}
