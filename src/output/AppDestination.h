// The application destinations: a program's window prepared (started when it is not
// there) and the lines typed into it through the clipboard and key strokes.
#pragma once

#include <memory>
#include <string>

#include "output/Destination.h"
#include "output/QVApp.h"

struct DestinationKind;

// The typing into the window of the program prepared last, which every application
// destination shares: the desktop has one keyboard focus.
class CDesktopTyping {
public:
    explicit CDesktopTyping(CQVApp& app) : app_(app) {}

    // Picks the first installed program of `destination` and activates its window (starts
    // it first when there is none); `failure` when it cannot be had, `error` telling why.
    int Prepare(const AppDestination& destination, int failure);
    // Each false when the window did not take what was typed (clipboard busy, a key that
    // could not be sent, a paste never fetched, the window gone); the typing stops there and
    // typingError tells why. TypeLine cuts `line` at its delimiters while it types.
    bool TypeLine(char* line);
    bool PasteText(const std::string& text);
    bool SendPasteKeys();

    std::string program;      // the program prepared last
    std::string title;        // its window-title text
    std::string error;        // why the last preparation failed
    std::string typingError;  // why the last line could not be typed

private:
    CQVApp& app_;
};

class ApplicationDestination : public IDestination {
public:
    ApplicationDestination(const DestinationKind& kind, const AppDestination& programs, DestinationServices& services)
        : kind_(kind), programs_(programs), typing_(services.typing) {}

    int Prepare(int port, const SlotSettings& settings) override;
    bool DeliverLine(char* line) override { return typing_.TypeLine(line); }
    DestinationClose Close(bool, bool) override { return {}; }
    std::string Where() const override { return typing_.program; }
    std::string LineFailedText(const std::string& collector, int32_t atLine) const override;
    std::string PrepareFailedText(const std::string& listed, const std::string& collector) const override;

private:
    const DestinationKind& kind_;
    const AppDestination& programs_;
    CDesktopTyping& typing_;
};

std::unique_ptr<IDestination> MakeExcelDestination(const DestinationKind& kind, DestinationServices& services);
std::unique_ptr<IDestination> MakeNotepadDestination(const DestinationKind& kind, DestinationServices& services);
