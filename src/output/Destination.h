// A destination of the lines of a delivery: a file, or a program's window typed into. The
// synchronisation engine prepares the destination of the settings copy it works from,
// delivers each line into it and closes it as succeeded or failed; which class serves a
// destination code is told by the registry (output/DestinationKinds.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "settings/SettingsTable.h"

class CQVApp;
class CQVUtil;
class CDesktopTyping;

// What a destination is given from the program around it.
struct DestinationServices {
    CQVUtil& util;
    CQVApp& app;
    // The window the application destinations type into (the one program prepared last).
    CDesktopTyping& typing;
    // Asks whether to create the default data folder when it does not exist.
    std::function<void()> checkDefaultFolder;
    // Set while the program stops: a wait of the destination ends.
    const std::atomic<bool>& stopping;
};

// How the close of a delivery ended.
struct DestinationClose {
    bool held = false;          // the destination held the delivery open (a file)
    bool kept = false;          // its lines are kept (a file: on the disk)
    bool closeFailed = false;   // the lines could not be made durable
    // How many of the lines written stay delivered after a roll-back (all: the most).
    size_t keptLines = std::numeric_limits<size_t>::max();
    bool rollBackFailed = false;  // the destination could not be put back as it was
};

class IDestination {
public:
    virtual ~IDestination() = default;
    // Prepares one delivery by the settings copy of the port's slot; kResultOk or the
    // code to report.
    virtual int Prepare(int port, const SlotSettings& settings) = 0;
    // Delivers one line (which it may change while it delivers it); false when the line
    // did not reach the destination.
    virtual bool DeliverLine(char* line) = 0;
    // Ends the delivery: kept when `succeeded` and no line failed (`lineFailed`),
    // otherwise put back as it was, as far as the destination can.
    virtual DestinationClose Close(bool succeeded, bool lineFailed) = 0;
    // Where the lines went, as the archive keeps it: the file's path or the program.
    virtual std::string Where() const = 0;
    // The error line of a delivery whose line did not reach the destination (`atLine`:
    // the line it stopped at, 0 for a pushed record).
    virtual std::string LineFailedText(const std::string& collector, int32_t atLine) const = 0;
    // The error line of a preparation that failed. `listed` names the collector as its row
    // does ("COMn" when it has none), `collector` as the log names it elsewhere.
    virtual std::string PrepareFailedText(const std::string& listed, const std::string& collector) const = 0;
    // A rolled-back close takes back the lines it held (a file).
    virtual bool TakesLinesBack() const { return false; }
    // The program ends while a delivery is still open: the destination is put back as it
    // was, as far as it can be (a file; typed lines cannot be taken back).
    virtual void Abandon() {}
};
