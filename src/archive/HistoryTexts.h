// What the "Download history" dialogs show of an archived download, the same in the Qt and
// the Windows window: one row per download and the texts around it. Every text from a
// collector or a settings record is made safe to show (control bytes escaped as the log does).
#pragma once

#include <array>
#include <string>

#include "archive/SqliteRecordArchive.h"

enum HistoryColumn { kHistoryTime, kHistoryCollector, kHistoryRecords, kHistoryRepeats,
                     kHistoryDestination, kHistoryOutcome, kHistoryColumns };
inline constexpr const char* kHistoryTitles[kHistoryColumns] = {"Time",    "Collector",   "Records",
                                                                "Repeats", "Destination", "Outcome"};

// The row's cells, UTF-8: local start time, collector, records archived, repeats,
// destination ("File <path>", "NotePad <program>"), outcome (", pushed record", ", erased").
std::array<std::string, kHistoryColumns> HistoryRow(const StoredDownload& download);
// The collector's identity text as received, for a tooltip.
std::string HistoryIdentity(const StoredDownload& download);
// "Cannot read the download archive ...: ...", one sentence with its full stop.
std::string ArchiveErrorSentence(const SqliteRecordArchive& archive);
// The file name "Save lines as..." suggests: "download-<id>-<local start time>.txt".
std::string SuggestedLinesFileName(const StoredDownload& download);
