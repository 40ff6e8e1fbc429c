// The registry of destination codes.
#include "output/DestinationKinds.h"

#include <array>

#include "output/AppDestination.h"
#include "output/FileDestination.h"
#include "settings/SettingsTable.h"
#include "sync/SyncResults.h"

namespace {
// The lookups below scan from the top and return the first match, so codes, names and failure
// results must each stay unique. The size is written out: a fourth line without raising it to 4
// does not compile, and a size raised alone leaves an entry whose null name breaks the comparison
// in DestinationKindCode.
const std::array<DestinationKind, 3> kKinds{{
    {kDestFile, "File", kResultOpenFailed, &MakeFileDestination},
    {kDestExcel, "Excel", kResultExcelFailed, &MakeExcelDestination},
    {kDestNotepad, "NotePad", kResultNotepadFailed, &MakeNotepadDestination},
}};
}  // namespace

std::span<const DestinationKind> DestinationKinds() { return kKinds; }

const DestinationKind* FindDestinationKind(char code) {
    for (const DestinationKind& kind : kKinds)
        if (kind.code == code) return &kind;
    return nullptr;
}

const DestinationKind* DestinationKindFailingWith(int result) {
    for (const DestinationKind& kind : kKinds)
        if (kind.prepareFailure == result) return &kind;
    return nullptr;
}

const char* DestinationKindName(char code) {
    const DestinationKind* kind = FindDestinationKind(code);
    return kind ? kind->name : nullptr;
}

// The match is exact, case included: "NotePad" gives kDestNotepad, "Notepad" gives 0.
char DestinationKindCode(const std::string& name) {
    for (const DestinationKind& kind : kKinds)
        if (name == kind.name) return kind.code;
    return 0;
}
