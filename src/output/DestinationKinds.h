// The registry of destination codes: for each code of the settings' destination row, its
// name (the Destination column's, the archive's, the log's) and the class that delivers to
// it. A new destination is one class and one line of this registry (DestinationKinds.cpp).
#pragma once

#include <memory>
#include <span>
#include <string>

class IDestination;
struct DestinationServices;

struct DestinationKind {
    char code;           // the settings' destination code ('0', '1', ...)
    const char* name;    // "File", "Excel", "NotePad"
    int prepareFailure;  // the result code of a preparation that failed
    std::unique_ptr<IDestination> (*make)(const DestinationKind& kind, DestinationServices& services);
};

// Every destination, in the order of their codes.
std::span<const DestinationKind> DestinationKinds();
// The destination of a code; nullptr for a code no destination has.
const DestinationKind* FindDestinationKind(char code);
// The destination whose preparation fails with the result code; nullptr for none.
const DestinationKind* DestinationKindFailingWith(int result);
// The name of a code's destination; nullptr for a code no destination has.
const char* DestinationKindName(char code);
// The code of a destination's name; 0 for a name no destination has.
char DestinationKindCode(const std::string& name);
