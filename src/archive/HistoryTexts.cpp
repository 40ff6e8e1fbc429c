/*
 * Builds the texts that describe one stored download, namely its row of cells, its identity and a
 * suggested file name, and turns the archive's last error into a sentence.
 */
#include "archive/HistoryTexts.h"

#include <cctype>

#include "archive/ArchiveText.h"
#include "output/DestinationKinds.h"
#include "settings/CollectorText.h"

namespace {
std::string DestinationText(const ArchivedDownload& d) {
    // A kind without a name shows as "?"; the path follows only when there is one.
    const char* name = DestinationKindName(d.destination);
    if (name == nullptr) name = "?";
    return d.destinationPath.empty() ? name : std::string(name) + " " + ShownText(d.destinationPath);
}
}  // namespace

std::array<std::string, kHistoryColumns> HistoryRow(const StoredDownload& s) {
    const ArchivedDownload& d = s.download;
    std::string outcome = ShownText(s.outcome);
    if (d.pushed) outcome += ", pushed record";
    if (s.erased) outcome += ", erased";
    return {LocalTimeText(d.startedAt),
            ShownText(d.shownName.empty() ? d.collector : d.shownName),
            std::to_string(s.recordsArchived),
            std::to_string(s.repeats),
            DestinationText(d),
            outcome};
}

std::string HistoryIdentity(const StoredDownload& s) { return ShownText(s.download.collector); }

std::string ArchiveErrorSentence(const SqliteRecordArchive& archive) {
    std::string text = archive.LastError();
    if (text.empty()) return "The download archive cannot be read.";
    // The cast matters: toupper is undefined for a negative char, such as a byte above 7F where
    // char is signed.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text.back() == '.' ? text : text + ".";
}

// The id keeps two downloads of the same second apart, as in "download-7-20240305-140709.txt".
std::string SuggestedLinesFileName(const StoredDownload& s) {
    return "download-" + std::to_string(s.id) + "-" + LocalTimeStamp(s.download.startedAt) + ".txt";
}
