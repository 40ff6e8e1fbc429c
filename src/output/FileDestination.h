// The file destination: the delivery's file, opened by the settings' path (or the
// per-collector name template), written line by line and kept or put back at its close.
#pragma once

#include <memory>
#include <string>

#include "output/DeliveryFile.h"
#include "output/Destination.h"

class CDialogHost;
struct DestinationKind;

// The folder a path lies in ("." for a bare name).
std::string ParentFolder(const std::string& path);

// Asks the user (through the host) whether to create the default data folder when it does
// not exist, and creates it when the answer is yes.
void CheckDefaultFolder(CDialogHost& host);

class FileDestination : public IDestination {
public:
    explicit FileDestination(DestinationServices& services) : services_(services) {}

    int Prepare(int port, const SlotSettings& settings) override;
    bool DeliverLine(char* line) override;
    DestinationClose Close(bool succeeded, bool lineFailed) override;
    std::string Where() const override { return path; }
    std::string LineFailedText(const std::string& collector, int32_t atLine) const override;
    std::string PrepareFailedText(const std::string& listed, const std::string& collector) const override;
    bool TakesLinesBack() const override { return true; }
    void Abandon() override;

    DeliveryFile file;  // the delivery's file
    std::string path;   // its path

private:
    int OpenTemplated(int port, const SlotSettings& settings);

    DestinationServices& services_;
    // The path came from the template (so did its month folder, whose entry must be made
    // durable when the file was created).
    bool templated_ = false;
};

std::unique_ptr<IDestination> MakeFileDestination(const DestinationKind& kind, DestinationServices& services);
