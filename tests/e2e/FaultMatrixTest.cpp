// The fault matrix: a collector that misbehaves in one phase of a synchronisation, with
// erase-after-download on. Each row says how Pendra must end: its exit status, the log line
// that tells the user what happened, and whether the collector was erased. Whatever the
// fault, every record is either in the output file or still on the collector; none is lost
// or written twice, and no row waits out a long time-out.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "e2e/EndToEndFixture.h"
#include "support/LineCount.h"

using velsim::SimRecord;

namespace {

// What a row demands of the collector's store. Yes needs no record left and the complete set of
// lines in the output file; No needs at least the stored number left, whatever part was delivered.
enum class Erased { Yes, No };

// The rows in Cases() fill this by position, so a field added in the middle shifts the values
// after it. The fields with defaults come last and may be left out, but a row that sets `told`
// must also write the 0 for `generate`.
struct FaultCase {
    std::string name;
    // Each entry becomes its own --fault argument. The oversize row leaves this empty, because
    // there the generated amount of records is the fault.
    std::vector<std::string> faults;  // vel-sim --fault values
    char burst;
    int status;           // pendra-sync's exit status
    // May hold several lines, which are looked for in order. Text without a final newline matches
    // the start of a longer line.
    std::string logLine;  // a line (or the start of one) the log must hold
    Erased erased;
    // Above 0 the test gives the simulator no records of its own and expects no line at all in the
    // output file.
    int generate = 0;     // vel-sim --generate N instead of the four records
    // ERROR lines that a run may log although it succeeds: the collector's own faults, told.
    std::vector<std::string> told = {};
    // The archive afterwards, one download a line, oldest first (see ArchiveSummary); not
    // looked at when empty.
    std::string archived = "";
};

// The four barcodes differ because the test takes a repeated output line for a record written
// twice. Their number is also spelled out in the expected texts ("finished[4]", "of 4 records",
// "record 2 of 4"), so adding or removing one means changing those too.
std::vector<SimRecord> Records() {
    return {Normal("4006381333931"), Normal("96385074", 1), App("9783161484100", 0x81), Normal("SHELF-A-017", 6)};
}

// Holds no collector name, so it matches behind any. The rows where the model or version query
// fails put the expected incomplete name in front, such as "COM5[000005]: ".
const std::string kFinished = "Synchronization has started on and finished[4]\n";
const std::string kNotConnected = "ERROR: VEL-Palu[000005]: VEL is not connected at COM5\n";
// A collector that vanished before it was identified is listed by its port.
const std::string kNotConnectedUnnamed = "ERROR: COM5[]: VEL is not connected at COM5\n";
// Stops before the reason; `transfer`, `record2` or the row itself adds the rest of the line.
const std::string kTransferFailed = "ERROR: Transfer from VEL-Palu[000005] failed";
// Serves both as a line the log must hold and as an entry of `told`. The latter is compared with a
// complete line, so the text has to start at "ERROR: " and end with its newline.
const std::string kStray = "ERROR: VEL-Palu[000005] sent bytes that are no reply and no record; they were dropped\n";
const std::string kStrayAtConnect = "ERROR: COM5[] sent bytes that are no reply and no record; they were dropped\n";
const std::string kSentAgain =
    "ERROR: VEL-Palu[000005] sent a record block again after it had been read; the copy was dropped\n";
// The port let go, and dropped (to be connected again) when the synchronisation has ended.
const std::string kKeptSending =
    "ERROR: VEL-Palu[000005] kept sending for 10 s after the failed transfer; it was disconnected to be connected again\n"
    "VEL-Palu[000005]: Disconnected from COM5\n";

std::vector<FaultCase> Cases() {
    // The cut points follow from the encoded size of the same four records, so they stay right
    // when Records() changes. For a block of 101 bytes, `middle` would be 50 and `last` 100, which
    // leaves just the final byte unsent.
    const size_t block = velsim::EncodeBlock(Records(), false).size();
    const std::string middle = std::to_string(block / 2), last = std::to_string(block - 1);
    const Erased yes = Erased::Yes, no = Erased::No;
    // Builds the complete line for a transfer that failed as a whole: transfer("the collector
    // refused it") gives "ERROR: Transfer from VEL-Palu[000005] failed: the collector refused it;
    // it was not erased\n".
    auto transfer = [](const std::string& why) { return kTransferFailed + ": " + why + "; it was not erased\n"; };
    // For normal mode, where records are fetched one by one. The 2 belongs to the skip=1 in the
    // faults of its rows: the first request is answered and the second one fails. The row with
    // skip=2 therefore spells out "record 3 of 4" itself.
    auto record2 = [](const std::string& why) {
        return kTransferFailed + " at record 2 of 4: " + why + "; it was not erased\n";
    };
    // Shared by burst and normal mode: garbage ahead of a block, a header that is far too large
    // and a real block that is too large all end with this reason. A header that is 5 too small
    // does not; it costs one unreadable record instead.
    const std::string badHeader = "the block's length header cannot be right";
    // To read a row, take "second record, silent": burst '0' fetches record by record, the fault
    // lets one request pass and swallows the next, Pendra must exit with 1 and name record 2, and
    // all four records must still be on the collector. One line may already be in the output file.
    return {
        // The handshake before the count (the one at connection is answered).
        {"handshake, collector vanishes", {"W:hang-up-after=0:skip=1"}, '1', 1, kNotConnected, no},
        {"handshake, silent", {"W:silence:skip=1"}, '1', 1, kNotConnected, no},
        {"handshake, refuses", {"W:refuse:skip=1"}, '1', 1, kNotConnected, no},
        {"handshake, garbage first", {"W:garbage=5503aa7e:skip=1"}, '1', 0, kFinished, yes},
        // Identification: its failures are ignored, the collector is still synchronised.
        {"model query, collector vanishes", {"M:hang-up-after=0"}, '1', 1, kNotConnectedUnnamed, no},
        {"model query, silent", {"M:silence"}, '1', 0, "VEL-Palu[]: " + kFinished, yes},
        {"model query, refuses", {"M:refuse"}, '1', 0, "VEL-Palu[]: " + kFinished, yes},
        {"model query, garbage first", {"M:garbage=5503aa7e"}, '1', 0, kFinished, yes},
        {"version query, collector vanishes", {"IV:hang-up-after=0"}, '1', 1, "ERROR: COM5[000005]: VEL is not connected at COM5\n", no},
        {"version query, silent", {"IV:silence"}, '1', 0, "COM5[000005]: " + kFinished, yes},
        {"version query, refuses", {"IV:refuse"}, '1', 0, "COM5[000005]: " + kFinished, yes},
        {"version query, garbage first", {"IV:garbage=5503aa7e"}, '1', 0, kFinished, yes},
        // The count: a refusal or silence is no count, and never "No barcode stored".
        {"count query, collector vanishes", {"N:hang-up-after=0"}, '1', 1, kNotConnected, no},
        {"count query, silent", {"N:silence"}, '1', 1,
         "ERROR: VEL-Palu[000005] did not report its record count; nothing was downloaded\n", no},
        {"count query, refuses", {"N:refuse"}, '1', 1,
         "ERROR: VEL-Palu[000005] refused to report its record count; nothing was downloaded\n", no},
        {"count query, garbage first", {"N:garbage=5503aa7e"}, '1', 1,
         "ERROR: VEL-Palu[000005] sent a record count that cannot be read; nothing was downloaded\n", no},
        {"count query, an impossible count", {"N:replace=7fffffff40"}, '1', 1,
         "ERROR: VEL-Palu[000005] reported 2147483647 records, more than it can hold; nothing was downloaded\n",
         no},
        // "GS1": its outcome is not used.
        {"GS1, collector vanishes", {"GS:hang-up-after=0:times=1"}, '1', 1, transfer("the request could not be sent"),
         no},
        {"GS1, silent", {"GS:silence:times=1"}, '1', 0, kFinished, yes},
        {"GS1, refuses", {"GS:refuse:times=1"}, '1', 0, kFinished, yes},
        {"GS1, garbage first", {"GS:garbage=5503aa7e:times=1"}, '1', 0, kFinished, yes},
        // The burst block.
        {"burst block, collector vanishes", {"P:hang-up-after=0"}, '1', 1, transfer("the collector was disconnected"),
         no},
        {"burst block, silent", {"P:silence"}, '1', 1, transfer("the collector stopped sending"), no},
        {"burst block, refuses", {"P:refuse"}, '1', 1, transfer("the collector refused it"), no},
        {"burst block, garbage first", {"P:garbage=5503aa7e"}, '1', 1, transfer(badHeader), no},
        {"burst block, undersize header", {"P:header-delta=-5"}, '1', 1,
         "ERROR: 1 of 4 records from VEL-Palu[000005] could not be read; it was not erased\n", no},
        {"burst block, vanishes after its first byte", {"P:hang-up-after=1"}, '1', 1,
         transfer("the collector was disconnected"), no},
        {"burst block, vanishes in the middle", {"P:hang-up-after=" + middle}, '1', 1,
         transfer("the collector was disconnected"), no},
        {"burst block, vanishes before the last byte", {"P:hang-up-after=" + last}, '1', 1,
         transfer("the collector was disconnected"), no},
        {"burst block, stalls in the middle", {"P:stall-after=" + middle}, '1', 1,
         transfer("the collector stopped sending"), no},
        {"burst block, a pause in the middle", {"P:stall-after=" + middle + ":stall-ms=1500"}, '1', 0, kFinished,
         yes},
        {"burst block, a stray byte after it", {"P:append=03"}, '1', 0, kFinished, yes, 0, {kStray}},
        {"burst block, sent twice", {"P:twice"}, '1', 0, kFinished, yes, 0, {kStray}},
        // Bytes that no request asked for: told, and never part of a reply or a record.
        {"handshake, a stray block end after it", {"W:stray-end"}, '0', 0, kFinished, yes, 0,
         {kStray, kStrayAtConnect}, "download ok, erased delivered=4"},
        {"every answer sent twice, normal mode", {"*:twice"}, '0', 0, kFinished, yes, 0,
         {kStray, kStrayAtConnect, kSentAgain}, "download ok, erased delivered=4"},
        {"every answer sent twice, burst mode", {"*:twice"}, '1', 0, kStray, yes, 0, {kStray, kStrayAtConnect},
         "download ok, erased delivered=4"},
        {"count query, line noise after it", {"N:noise=5000:times=1"}, '0', 0, kFinished, yes, 0, {kStray},
         "download ok, erased delivered=4"},
        // A stream that never ends: let go after 10 s, not held for its whole length.
        {"burst block, an endless stream after a 0xFFFFFF header", {"P:endless"}, '1', 1, kKeptSending, no, 0, {},
         "download failed"},
        {"second record, an endless stream after a 0xFFFFFF header", {"p:endless:skip=1"}, '0', 1, kKeptSending, no,
         0, {}, "download failed delivered=1"},
        // A real block one byte larger than a buffer: refused, nothing delivered, the rest
        // of its 4 MiB dropped (not read as pushed records).
        {"burst block, oversize", {}, '1', 1, transfer(badHeader), no, 233017},
        // Records scanned between the count and the download are neither lost nor erased.
        {"burst mode, a record scanned between count and download", {"N:add-record:times=1"}, '1', 1,
         "ERROR: VEL-Palu[000005] sent more than the 4 records it reported (scanned during the download?); it was "
         "not erased\n",
         no},
        {"normal mode, a record scanned between count and download", {"N:add-record:times=1"}, '0', 1,
         "ERROR: VEL-Palu[000005] holds 5 records now, 4 when the download began; it was not erased\n", no},
        // Normal mode, the second record.
        {"second record, collector vanishes", {"p:hang-up-after=0:skip=1:times=1"}, '0', 1,
         record2("the collector was disconnected"), no},
        {"second record, silent", {"p:silence:skip=1:times=1"}, '0', 1, record2("the collector stopped sending"), no},
        {"second record, refuses", {"p:refuse:skip=1:times=1"}, '0', 1, record2("the collector refused it"), no},
        {"second record, garbage first", {"p:garbage=5503aa7e:skip=1:times=1"}, '0', 1, record2(badHeader), no},
        {"second record, oversize header", {"p:header-delta=5000000:skip=1:times=1"}, '0', 1, record2(badHeader), no},
        {"second record, undersize header", {"p:header-delta=-5:skip=1:times=1"}, '0', 1,
         "ERROR: 1 of 4 records from VEL-Palu[000005] could not be read; it was not erased\n", no},
        {"record block, stalls in the middle", {"p:stall-after=6:skip=2:times=1"}, '0', 1,
         kTransferFailed + " at record 3 of 4: the collector stopped sending; it was not erased\n", no},
        // The erase.
        {"erase, collector vanishes", {"E:hang-up-after=0"}, '1', 1,
         "ERROR: VEL-Palu[000005] did not confirm the erase; its records may still be on it\n", no},
        {"erase, silent", {"E:silence"}, '1', 1,
         "ERROR: VEL-Palu[000005] did not confirm the erase; its records may still be on it\n", no},
        {"erase, refuses", {"E:refuse"}, '1', 1,
         "ERROR: VEL-Palu[000005] did not confirm the erase; its records may still be on it\n", no},
        {"erase, garbage first", {"E:garbage=5503aa7e"}, '1', 0, kFinished, yes},
        // "GMB0" after everything: its outcome is not used.
        {"GMB0, collector vanishes", {"GMB:hang-up-after=0"}, '1', 0, kFinished, yes},
        {"GMB0, silent", {"GMB:silence"}, '1', 0, kFinished, yes},
        {"GMB0, refuses", {"GMB:refuse"}, '1', 0, kFinished, yes},
        {"GMB0, garbage first", {"GMB:garbage=5503aa7e"}, '1', 0, kFinished, yes},
    };
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and wants each name
// once. "GS1, silent" becomes "GS1__silent", so two rows must differ in more than punctuation.
std::string Name(const testing::TestParamInfo<FaultCase>& info) {
    std::string name;
    // The cast is needed because std::isalnum is undefined for a negative char.
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Keeps empty parts: "a\n" split at "\n" gives "a" and "", and an empty text gives one empty part.
// `by` must not be empty, or `start` would never advance and the loop would not end.
std::vector<std::string> Split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(by, start);
        // At the last part `at` is npos; the length is then larger than what is left, and substr
        // cuts it to the end of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + by.size();
    }
}

// Adds a view of the archive to the end-to-end fixture. It is a class of its own so that both the
// parameterised matrix and the plain line noise test can use it.
class ArchivedEndToEndTest : public EndToEndTest {
protected:
    // Every download in the archive, oldest first, one a line: its kind and outcome and how
    // many of its records have each fate ("download ok delivered=4\n").
    std::string ArchiveSummary() {
        // Two runs of pendra are joined on the number in their first column: the history tells how
        // each download ended, the CSV export the fate of each record. Call this only after the
        // run under test has ended, so that its outcome is in the archive.
        auto history = StartPendra({"--history"});
        EXPECT_EQ(history->Wait(10000), 0) << history->Output();
        // The map sorts by number, so the summary's order does not depend on the order in which
        // the history lists the downloads.
        std::map<int, std::string> downloads;
        for (const auto& line : Split(history->Output(), "\n")) {
            // Two spaces separate columns, while a single space stays inside a field. That keeps
            // an outcome such as "ok, erased" in one piece.
            const auto fields = Split(line, "  ");
            // Drops lines that are no table row, among them the empty part after the last newline,
            // before fields[4] is read.
            if (fields.size() < 8) continue;
            downloads[std::atoi(fields[0].c_str())] = fields[4] + " " + fields.back();
        }
        auto csv = StartPendra({"--export-csv", "-"});
        EXPECT_EQ(csv->Wait(10000), 0) << csv->Output();
        // Download number, then fate, then the number of records. The inner map sorts too, so
        // several fates of one download appear in alphabetical order.
        std::map<int, std::map<std::string, int>> fates;
        const auto rows = Split(csv->Output(), "\n");
        if (!rows.empty()) {
            const auto header = Split(rows[0], ",");
            // The column is found by its heading, so columns may be added or moved. Without such a
            // heading the index equals the number of headings, and the check below then skips rows
            // of that width.
            const auto fateAt = std::find(header.begin(), header.end(), "fate") - header.begin();
            for (size_t i = 1; i < rows.size(); ++i) {
                const auto fields = Split(rows[i], ",");  // the records of these tests hold no comma
                if (static_cast<ptrdiff_t>(fields.size()) <= fateAt) continue;
                ++fates[std::atoi(fields[0].c_str())][fields[fateAt]];
            }
        }
        std::string summary;
        // A download without exported records gets an empty map here and so a line without fates,
        // as in "download failed". With number 1 listed as "download" and "ok, erased" and four
        // exported rows of fate "delivered", the line is "download ok, erased delivered=4".
        for (const auto& [id, download] : downloads) {
            summary += download;
            for (const auto& [fate, count] : fates[id]) summary += " " + fate + "=" + std::to_string(count);
            summary += "\n";
        }
        return summary;
    }
};

// WithParamInterface only adds GetParam(); the fixture itself already comes from the other base,
// which is why TestWithParam is not used.
class FaultMatrixTest : public ArchivedEndToEndTest, public testing::WithParamInterface<FaultCase> {};

// Whether each line of `expected` is in `log`, in that order. Lines of other threads (a
// receive thread telling of dropped bytes, say) may come between them.
bool HasLinesInOrder(const std::string& log, const std::string& expected) {
    // Where the search for the next line begins. It moves behind each match, so a line that stands
    // only before the previous match does not count.
    size_t from = 0;
    for (size_t begin = 0; begin < expected.size();) {
        // One past the newline, or the end of the text when the last line has none. For "ab\ncd"
        // the first round gives 3; in the second find returns npos, min makes it 4, and `end` is
        // 5. An empty text never gets here, so size() - 1 cannot wrap.
        const size_t end = std::min(expected.find('\n', begin), expected.size() - 1) + 1;
        // A plain substring search: the piece may start in the middle of a log line, which lets
        // kFinished match behind a collector's name.
        const size_t at = log.find(expected.substr(begin, end - begin), from);
        if (at == std::string::npos) return false;
        from = at + (end - begin);
        begin = end;
    }
    return true;
}

// Reads the number after the first "records " (8 characters), so "records 4\n" gives 4. Without
// that word the result is -1, which fails both the check for 0 and the check for at least the
// stored number.
int RecordsLeft(const std::string& report) {
    const size_t at = report.find("records ");
    return at == std::string::npos ? -1 : std::stoi(report.substr(at + 8));
}

}  // namespace

// The order matters: settings are written before pendra starts, the simulator is running before
// pendra looks for it, and the report, output file and archive are read once both have ended.
TEST_P(FaultMatrixTest, EndsAsTheRowSaysAndLosesNoRecord) {
    const FaultCase& c = GetParam();
    const auto records = c.generate > 0 ? std::vector<SimRecord>{} : Records();
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("out.txt"));
        g_setAppend[s] = '1';
        // Erasing is on in every row; otherwise a row that expects the records to stay would prove
        // nothing.
        g_setClearMemory[s] = '1';
        g_setBurst[s] = c.burst;
    });
    std::vector<std::string> extra;
    for (const auto& f : c.faults) extra.insert(extra.end(), {"--fault", f});
    if (c.generate > 0) extra.insert(extra.end(), {"--generate", std::to_string(c.generate)});
    // The expected log lines depend on these arguments: port 5 appears as COM5, and the end of
    // QVAA000005 as the [000005] after the name.
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records, extra);
    const auto start = std::chrono::steady_clock::now();
    auto pendra = StartPendra({"--sync-all"});
    // Longer than the 40 s allowed below, so that a run of 45 s still ends by itself and fails on
    // the time limit with its real status and log.
    const int status = pendra->Wait(60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string log = pendra->Output();
    EXPECT_EQ(status, c.status) << log;
    EXPECT_LT(seconds, 40.0) << "within the protocol's short time-outs, never a 10-minute one";
    EXPECT_TRUE(HasLinesInOrder(log, c.logLine)) << "expected: " << c.logLine << "\n" << log;
    // Only a successful run is held to this. A failing row must contain its expected line but may
    // log further errors.
    if (c.status == 0) {
        for (size_t at = log.find("ERROR: "); at != std::string::npos; at = log.find("ERROR: ", at + 1)) {
            // Cut from "ERROR: " through the newline, the same form as the constants listed in
            // `told`.
            const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
            EXPECT_NE(std::find(c.told.begin(), c.told.end(), line), c.told.end()) << "an error of a run that succeeded: " << log;
        }
    }

    // Stopped and waited for first, so that the report read below gives the final number of
    // records.
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    const int stored = c.generate > 0 ? c.generate : static_cast<int>(records.size());
    const int left = RecordsLeft(ReportOf(5, 0));
    const auto delivered = CountLines(ReadText(Out("out.txt")));
    if (c.erased == Erased::Yes) {
        EXPECT_EQ(left, 0);
        EXPECT_EQ(delivered, CountLines(DefaultLines(records))) << "erased, so every record must have been delivered";
    } else {
        // At least, not exactly: in the rows with add-record a fifth record is scanned during the
        // run, and 5 left with 4 stored is right.
        EXPECT_GE(left, stored) << "the records stay on the collector";
        if (c.generate > 0) {
            EXPECT_TRUE(delivered.empty()) << "nothing of a refused block is delivered";
        }
    }
    // This holds for both outcomes. A transfer that fails at record 2 may leave the first line in
    // the file, so a partial set is allowed, but each line must come from a known record and
    // appear once.
    const auto expected = CountLines(DefaultLines(records));
    for (const auto& [line, count] : delivered) {
        EXPECT_TRUE(expected.count(line)) << "a line no record makes: " << line;
        EXPECT_EQ(count, 1) << "written twice: " << line;
    }
    if (!c.archived.empty()) {
        // An exact comparison, so it also proves that the run left one entry in the archive and no
        // second one.
        EXPECT_EQ(ArchiveSummary(), c.archived + "\n");
    }
}

// Turns every row into a test of its own, named after the row, so a single one can be picked with
// --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Phases, FaultMatrixTest, testing::ValuesIn(Cases()), Name);

// All cases share one fixture and one configuration folder, so each round has to clear what it
// left behind before the next begins.
TEST_F(EndToEndTest, DamagedOrUnreadableSettingsNeverLoseRecords) {
    struct Case {
        const char* name;
        std::function<void(const std::string& common)> damage;
        // -1 accepts 0 as well as 1: damaged content may or may not let the synchronisation
        // succeed, but the records must stay. 2 is required when the settings file cannot be read
        // at all.
        int status;
        // An empty text is found in any output, so the cases without a message pass that check.
        std::string message;  // what pendra-sync must say, when it must
    };
    const Case cases[] = {
        {"truncated", [](const std::string& f) { WriteBytes(f, {'/', 't', 'm', 'p', '\n', '0', '0', '1'}); }, -1, ""},
        {"garbage", [](const std::string& f) { WriteBytes(f, std::vector<uint8_t>(300, 0xA5)); }, -1, ""},
        {"unreadable (a folder)",
         [](const std::string& f) {
             // A folder cannot be created over an existing file, so the path is cleared first; the
             // FIFO case needs the same.
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         2, "The common settings file " + config_ + "/common.vel cannot be read (it is a folder)"},
        {"a FIFO",
         [](const std::string& f) {
             std::filesystem::remove(f);
             // A failed ASSERT leaves only this lambda; the test goes on with the round.
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         2, "The common settings file " + config_ + "/common.vel cannot be read (it is a FIFO, not a file)"},
    };
    // Each round starts another simulator on port 5, and this number selects the report that
    // belongs to it.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage(config_ + "/common.vel");
        // The collector's own settings go too, so that nothing stored for it in an earlier round
        // can decide this one.
        std::filesystem::remove(config_ + "/QVAA000005.vel");
        auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records());
        auto pendra = StartPendra({"--sync-all"});
        const int status = pendra->Wait(30000);
        if (c.status < 0) {
            EXPECT_TRUE(status == 0 || status == 1) << pendra->Output();
        } else {
            EXPECT_EQ(status, c.status) << pendra->Output();
        }
        EXPECT_NE(pendra->Output().find(c.message), std::string::npos) << pendra->Output();
        sim.Signal(SIGTERM);
        sim.Wait(5000);
        const std::string report = ReportOf(5, index++);
        EXPECT_NE(report.find("records 4\n"), std::string::npos) << "erase is off unless a setting says '1'";
        // Status 2 must come before any contact: the report may not even show the handshake.
        if (c.status == 2) {
            EXPECT_EQ(report.find("command W"), std::string::npos) << "no collector touched";
        }
        // remove_all because the path may be a file, a folder or a FIFO by now.
        std::filesystem::remove_all(config_ + "/common.vel");
        std::filesystem::remove(config_ + "/ports.map");
    }
}

TEST_F(EndToEndTest, AnUnwritableDestinationLeavesTheRecords) {
    // A path that runs through a regular file cannot be opened by any user, root included, whereas
    // missing write permission would not stop root.
    WriteBytes(Out("a-file"), {'x'});
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("a-file") + "/out.txt");  // its folder is a file
        // With erasing on, the four records survive only if the failed write holds the erase back.
        g_setClearMemory[s] = '1';
    });
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records());
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 1);
    EXPECT_NE(pendra->Output().find("ERROR: VEL-Palu[000005]: Failed to open " + Out("a-file") + "/out.txt\n"), std::string::npos);
    sims_.back()->Signal(SIGTERM);
    sims_.back()->Wait(5000);
    EXPECT_NE(ReportOf(5, 0).find("records 4\n"), std::string::npos);
}

TEST_F(EndToEndTest, APortHeldByAnotherProgramIsLeftAlone) {
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records());
    // The simulator's first line is the path of its port. Waiting for it also makes sure that the
    // port exists before it is opened here.
    const std::string path = WaitForFirstLine(sim);
    // O_NOCTTY keeps the port from becoming the controlling terminal of the test process.
    const int holder = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // The lock lasts until `holder` is closed, so it covers pendra's whole run. LOCK_NB makes a
    // lock that is already taken fail the test at once instead of blocking it.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 2) << "no collector could be connected\n" << pendra->Output();
    EXPECT_NE(pendra->Output().find("COM5 is in use by another program (" + path + ")"), std::string::npos)
        << pendra->Output();
    ::close(holder);
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_NE(ReportOf(5, 0).find("records 4\n"), std::string::npos);
    EXPECT_EQ(ReportOf(5, 0).find("command W"), std::string::npos) << "nothing was sent to it";
}

TEST_F(ArchivedEndToEndTest, LineNoiseOnAWatchedPortIsNoRecordAndThePushAfterItIsKept) {
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("out.txt"));
        g_setAppend[s] = '1';
    });
    const std::string pushFile = Out("push.txt");
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the simulator is told to use it.
    std::ofstream(pushFile) << velsim::FormatRecords({Normal("PUSHED-AFTER-NOISE")});
    // A burst of noise right after the connection, and a record pushed well after it.
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records(),
                         {"--fault", "w1#:noise=300000", "--push", pushFile, "--push-every", "4000"});
    auto pendra = StartPendra({"--watch"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Watching has no end of its own, so the test polls for the first output. On a time-out the
    // loop simply ends, and the comparison of the file below reports the failure.
    while (ReadText(Out("out.txt")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sent as soon as the first record is in the file: the push repeats, and with appending on a
    // second one would add a line and break the exact comparison.
    pendra->Signal(SIGTERM);
    EXPECT_EQ(pendra->Wait(20000), 0) << pendra->Output();
    const std::string log = pendra->Output();
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_EQ(ReadText(Out("out.txt")), "PUSHED-AFTER-NOISE\r\n") << "no phantom record\n" << log;
    size_t errors = 0;
    for (size_t at = log.find("ERROR: "); at != std::string::npos; at = log.find("ERROR: ", at + 1)) ++errors;
    // Noise of 300000 bytes must be told once, not once for every piece that is read.
    EXPECT_EQ(errors, 1u) << "one line for the burst\n" << log;
    EXPECT_NE(log.find(kStray), std::string::npos) << log;
    EXPECT_NE(ReportOf(5, 0).find("records 4\n"), std::string::npos) << "the stored records are untouched";
    // The single entry is the push: the noise made none, and no download of the four stored
    // records took place.
    EXPECT_EQ(ArchiveSummary(), "pushed ok delivered=1\n");
}
