/*
 * Turns the archive options of the command line into a command and runs it: listing past
 * downloads, showing one, writing its lines out again or exporting the archive as CSV.
 * ParseArchiveOption is called per argument and fills an ArchiveCommand, which RunArchiveCommand
 * then judges as a whole, because a wrong combination shows only once the arguments are all in.
 * Usage errors are settled before the disk is touched; then the archive is opened read-only, a
 * wanted download is looked up, and the result goes out as text. Errors go to the error stream and
 * the return value is the exit code, so the regular output stays fit for a pipe.
 */
#include "cli/ArchiveCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "archive/ArchiveText.h"
#include "archive/SqliteRecordArchive.h"
#include "output/ReplacementFile.h"
#include "output/DestinationKinds.h"
#include "platform/Console.h"
#include "settings/CollectorText.h"
#include "settings/SettingsStorage.h"
#include "sync/LineFormat.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

// Takes plain decimal digits, so a sign, a blank or a trailing letter is refused, where strtoll
// alone would let them pass. At most 18 digits are taken: 999999999999999999 still fits in an
// int64_t, so the conversion cannot overflow. "007" gives 7, while "0" is refused by the last
// test; `*id` may have been written even when the result is false.
bool ParseId(const std::string& text, int64_t* id) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = std::strtoll(text.c_str(), nullptr, 10);
    return *id > 0;
}

// The singular is for exactly 1: 0 gives "0 records", 1 gives "1 record".
std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string DestinationText(const ArchivedDownload& d) {
    const char* name = DestinationKindName(d.destination);
    // A kind without a name is shown as "?", since a std::string must not be built from a null
    // pointer.
    if (name == nullptr) name = "?";
    return d.destinationPath.empty() ? name
                                     : std::string(name) + " " + ShownText(d.destinationPath);
}

// `refused`: the central database refuses this archive's downloads for good, so the ones not
// copied wait for no server.
std::string HistoryLine(const StoredDownload& s, bool central, bool refused) {
    const ArchivedDownload& d = s.download;
    // Columns are parted by two blanks, and what qualifies a column follows it after a comma, as
    // in "40 records, 2 repeats". A download without a shown name falls back to the collector's
    // identity, so the column is not left empty.
    std::string line = std::to_string(s.id) + "  " + LocalTimeText(d.startedAt) + "  COM" +
                       std::to_string(d.comPort) + "  " +
                       ShownText(d.shownName.empty() ? d.collector : d.shownName) + "  " +
                       (d.pushed ? "pushed" : "download") + "  " +
                       Plural(s.recordsArchived, "record", "records");
    if (s.repeats > 0) line += ", " + Plural(s.repeats, "repeat", "repeats");
    line += "  " + DestinationText(d) + "  " + ShownText(s.outcome);
    if (s.erased) line += ", erased";
    // The copy is mentioned only when a central database is in use and this download is not in it
    // yet; a copied one gets no mark.
    if (central && !s.copied) line += refused ? ", copy refused" : ", not copied";
    return line + "\n";
}

// True when the stream took all the bytes; an empty text counts as written (0 of 0). The stream
// may still hold them in its buffer, so callers must flush or commit before they report success.
bool Put(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

std::string ShowText(const StoredDownload& s, const std::vector<StoredRecord>& records) {
    const ArchivedDownload& d = s.download;
    std::string text;
    const auto field = [&](const char* name, const std::string& value) {
        text += name;
        // Pads the name to 14 characters so the values line up: "Destination" has 11 and gets 3
        // blanks. A name must not be longer than 14, or the unsigned subtraction wraps to a huge
        // count.
        text.append(14 - std::strlen(name), ' ');
        text += value + "\n";
    };
    field("Download", std::to_string(s.id));
    field("Collector", ShownText(d.shownName));
    field("Identity", ShownText(d.collector));
    field("Port", "COM" + std::to_string(d.comPort));
    field("Kind", d.pushed ? "pushed" : "download");
    field("Started", LocalTimeText(d.startedAt));
    field("Ended", LocalTimeText(s.endedAt));
    field("Outcome", ShownText(s.outcome));
    field("Records", std::to_string(d.recordCount) + " reported, " +
                         std::to_string(s.recordsArchived) + " archived, " +
                         Plural(s.repeats, "repeat", "repeats"));
    field("Lines", std::to_string(s.linesDelivered) + " delivered");
    field("Destination", DestinationText(d));
    field("Erased", s.erased ? "yes" : "no");
    field("Settings", Plural(static_cast<int64_t>(d.settingsRecord.size()), "byte", "bytes") + " " +
                          HexBytes(d.settingsRecord.data(), d.settingsRecord.size()));
    for (const StoredRecord& r : records) {
        const ArchivedRecord& a = r.record;
        // The last branch takes whatever is none of the three named fates, so a new ArchivedFate
        // value would be shown as "undecodable" until it gets a branch here.
        const char* fate = a.fate == ArchivedFate::Delivered      ? "delivered"
                           : a.fate == ArchivedFate::Filtered     ? "filtered"
                           : a.fate == ArchivedFate::NotDelivered ? "not delivered"
                                                                  : "undecodable";
        text += "Record " + std::to_string(a.index) + "  " + fate + (r.repeat ? ", repeat" : "");
        // A negative type code means there is no type, and the stamp and the data below are then
        // left out too; a negative status is likewise left out. The raw bytes are printed in any
        // case, so an undecodable record can still be examined.
        if (a.typeCode >= 0)
            text += "  type " + std::to_string(a.typeCode) + "  " + FormatStamp(a.stamp.data());
        if (a.status >= 0) text += "  status " + std::to_string(a.status);
        text += "\n  raw   " + HexBytes(a.raw.data(), a.raw.size()) + "\n";
        if (a.typeCode >= 0) text += "  data  " + ShownText(a.data) + "\n";
        if (!a.line.empty()) text += "  line  " + ShownText(a.line) + "\n";
    }
    return text;
}

// Writes the output of `write` to `path` (standard output for "-") and makes it durable;
// false with the reason in `why`. A file is written whole in place of the name (see
// ReplacementFile): a failed export leaves the old file, and a link at the name is replaced,
// never followed.
bool WriteOutput(const std::string& path, std::FILE* standardOutput,
                 const std::function<bool(std::FILE*)>& write, std::string* why) {
    if (path == "-") {
        // Only the real standard output is switched; another stream handed in by the caller keeps
        // its mode. On Windows, text mode would turn each line feed into a carriage return and
        // line feed.
        if (standardOutput == stdout) platform::MakeStandardOutputBinary();
        // Cleared so that a reason taken from errno afterwards stems from this write and not from
        // an earlier call.
        errno = 0;
        bool ok = write(standardOutput);
        if (!ok && why->empty()) *why = errno ? std::strerror(errno) : "it could not be written";
        // Buffered bytes may fail only here, on a full disk for example. The flush is tried even
        // after a failed write, but its error is then not reported, so the first reason stands.
        if (std::fflush(standardOutput) != 0 && ok) {
            ok = false;
            *why = std::strerror(errno);
        }
        return ok;
    }
    ReplacementFile file;
    if (!file.Open(path, why)) return false;
    // Cleared after Open, which may leave a value of its own behind.
    errno = 0;
    if (!write(file.Stream())) {
        // A reason that `write` put in `why` itself goes before the text of errno. Returning here
        // skips Commit, so the new content does not take the name.
        if (why->empty()) *why = errno ? std::strerror(errno) : "it could not be written";
        return false;
    }
    return file.Commit(why);
}

}  // namespace

// Returns false for an argument it does not know, without calling `value`, so the caller can still
// try it as something else. `value` is called just for options that take one. `given` counts the
// commands rather than marking them: "--show 3 --show 4" leaves 2 there, which RunArchiveCommand
// refuses, although `kind` and `id` hold the last one.
bool ParseArchiveOption(const std::string& arg, const std::function<std::string()>& value,
                        ArchiveCommand* command) {
    using Kind = ArchiveCommand::Kind;
    if (arg == "--history") {
        command->kind = Kind::History;
        ++command->given;
    } else if (arg == "--show") {
        command->kind = Kind::Show;
        ++command->given;
        command->id = value();
    } else if (arg == "--resend") {
        command->kind = Kind::Resend;
        ++command->given;
        command->id = value();
    } else if (arg == "--export-csv") {
        command->kind = Kind::ExportCsv;
        ++command->given;
        command->csvPath = value();
    } else if (arg == "--collector") {
        command->collector = value();
        command->filterGiven = true;
    } else if (arg == "--since") {
        command->since = value();
        command->filterGiven = true;
    } else if (arg == "--to") {
        command->to = value();
        // Kept apart from the text, so that a --to with an empty path differs from no --to at all.
        command->toGiven = true;
    } else {
        return false;
    }
    return true;
}

int RunArchiveCommand(const ArchiveCommand& command, std::FILE* out, std::ostream& err) {
    using Kind = ArchiveCommand::Kind;
    if (command.given != 1) {
        err << "pendra-sync: give one of --history, --show, --resend and --export-csv (see "
               "--help)\n";
        return kExitUsage;
    }
    if (command.filterGiven && command.kind != Kind::History) {
        err << "pendra-sync: --collector and --since go with --history only\n";
        return kExitUsage;
    }
    // One comparison catches both mistakes: --history with --to is true against false, --resend
    // without --to is false against true. `toGiven` then tells which sentence fits.
    if (command.toGiven != (command.kind == Kind::Resend)) {
        err << (command.toGiven
                    ? "pendra-sync: --to goes with --resend only\n"
                    : "pendra-sync: --resend needs --to PATH (- for standard output)\n");
        return kExitUsage;
    }
    DownloadFilter filter;
    filter.collector = command.collector;
    if (!command.since.empty() && !ParseLocalDate(command.since, &filter.since)) {
        err << "pendra-sync: --since wants a date YYYY-MM-DD, not \"" << ShownText(command.since)
            << "\"\n";
        return kExitUsage;
    }
    int64_t id = 0;
    if ((command.kind == Kind::Show || command.kind == Kind::Resend) && !ParseId(command.id, &id)) {
        err << "pendra-sync: " << (command.kind == Kind::Show ? "--show" : "--resend")
            << " wants the number of a download (see --history), not \"" << ShownText(command.id)
            << "\"\n";
        return kExitUsage;
    }
    // The option was given, but with an empty value, as an unset shell variable in quotes
    // produces.
    if ((command.kind == Kind::Resend && command.to.empty()) ||
        (command.kind == Kind::ExportCsv && command.csvPath.empty())) {
        err << "pendra-sync: an empty path is no file to write\n";
        return kExitUsage;
    }

    // A reading command makes no archive: a folder without one (a mistyped --folder, or
    // one where nothing was downloaded yet) is said to be one, never shown as an empty
    // history.
    const std::string folder = GetProgramFolder();
    // With an error code, exists does not throw; a folder that cannot be examined counts as one
    // without an archive.
    std::error_code ec;
    if (!std::filesystem::exists(platform::FsPath(JoinPath(folder, SqliteRecordArchive::kFileName)), ec)) {
        err << "pendra-sync: the settings folder " << ShownText(folder) << " holds no download archive ("
            << SqliteRecordArchive::kFileName << "): nothing has been downloaded with it\n";
        return kExitFailed;
    }
    // Every command only reads the archive: it is opened so, and reads in a full or
    // read-only settings folder.
    SqliteRecordArchive archive(ArchiveAccess::ReadOnly);
    // Takes notices until an empty one comes back, as there may be several; they do not stop the
    // command.
    for (std::string notice = archive.TakeNotice(); !notice.empty(); notice = archive.TakeNotice())
        err << "pendra-sync: " << notice << "\n";
    // Reads LastError when called, so it must be used right after the archive call that failed.
    const auto failed = [&]() {
        err << "pendra-sync: " << archive.LastError() << "\n";
        return kExitFailed;
    };

    StoredDownload download;
    if (command.kind == Kind::Show || command.kind == Kind::Resend) {
        // A number that does not exist is told apart from an archive that cannot be read. For
        // --resend the entry itself is not used further, but the lookup must come before
        // WriteOutput, so that a mistyped number does not replace a file.
        switch (archive.FindDownload(id, &download)) {
            case ArchiveLookup::Found:
                break;
            case ArchiveLookup::Missing:
                err << "pendra-sync: the download archive " << archive.Path()
                    << " holds no download " << id << " (see --history)\n";
                return kExitFailed;
            case ArchiveLookup::Failed:
                return failed();
        }
    }
    switch (command.kind) {
        case Kind::History: {
            std::vector<StoredDownload> downloads;
            if (!archive.ListDownloads(filter, &downloads)) return failed();
            // Asked once for the whole list, since a refusal concerns the archive and not a single
            // download; without a central database it is not asked at all.
            const bool refused = command.central && archive.CentralRefusal(nullptr);
            std::string text;
            for (const StoredDownload& d : downloads) text += HistoryLine(d, command.central, refused);
            // The text is complete before anything is printed, so a failed read leaves no partial
            // list. No matching download prints nothing and is still a success.
            if (!Put(out, text) || std::fflush(out) != 0) return kExitFailed;
            return kExitOk;
        }
        case Kind::Show: {
            std::vector<StoredRecord> records;
            if (!archive.ReadRecords(id, &records)) return failed();
            if (!Put(out, ShowText(download, records)) || std::fflush(out) != 0) return kExitFailed;
            return kExitOk;
        }
        case Kind::Resend: {
            std::string lines;
            // The lines are read before the target is opened, so a read error leaves the target
            // untouched.
            if (!archive.ReadLines(id, &lines)) return failed();
            std::string why;
            if (!WriteOutput(
                    command.to, out, [&](std::FILE* f) { return Put(f, lines); }, &why)) {
                err << "pendra-sync: cannot write " << ShownText(command.to) << ": " << why << "\n";
                return kExitFailed;
            }
            return kExitOk;
        }
        case Kind::ExportCsv: {
            std::string why;
            bool archiveFailed = false;
            const bool ok = WriteOutput(
                command.csvPath, out,
                [&](std::FILE* f) {
                    // The UTF-8 byte order mark, where the platform wants one, must be the first
                    // bytes of the output; it is written for standard output too.
                    if (platform::CsvStartsWithByteOrderMark() && std::fputs("\xEF\xBB\xBF", f) < 0) return false;
                    if (archive.ExportCsv(f)) return true;
                    // ExportCsv can fail on either side. If the stream shows no error, the archive
                    // is to blame and its LastError is the reason to report.
                    archiveFailed = !std::ferror(f);
                    return false;
                },
                &why);
            // Must come before the test of `ok`, which is false in this case too: `why` then holds
            // just a general text about writing, which would blame the path.
            if (archiveFailed) return failed();
            if (!ok) {
                err << "pendra-sync: cannot write " << ShownText(command.csvPath) << ": " << why
                    << "\n";
                return kExitFailed;
            }
            return kExitOk;
        }
        // Not reached with a command filled by ParseArchiveOption, which sets a kind whenever it
        // counts one in `given`.
        case Kind::None:
            break;
    }
    return kExitUsage;
}
