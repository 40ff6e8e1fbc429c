// pendra-sync's archive options against an archive filled through the store.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"
#include "e2e/Processes.h"
#include "support/SmallFileSystem.h"
#include "support/TempFolder.h"

namespace {

// Runs the pendra-sync program as a child process and compares its exit status, output and written
// files with an archive of known content. SetUp fills that archive through the store with four
// downloads, numbered 1 to 4, before each test, and the expected texts and row counts are built on
// them. Run puts the folder in front of the arguments and gathers what the program said. Tests
// that need a full, read-only or shared folder make it themselves, and skip where the machine does
// not allow it.
class ArchiveCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SaveRetentionDays(folder_.path(), 0));  // the downloads below are old
        // Local to SetUp, so the store's object is gone before a test starts the program on the
        // same folder.
        SqliteRecordArchive archive(folder_.path(), UnixTimeNow());
        bool ok = false;
        ArchiveData(archive, "VEL-Nori", LocalSeconds(2024, 3, 5, 9), {"111", "222", "333"}, &ok);
        ASSERT_TRUE(ok) << archive.LastError();
        ArchiveData(archive, "VEL-Kiri", LocalSeconds(2024, 3, 6, 10), {"444"}, &ok);
        ASSERT_TRUE(ok);
        // The same collector and data as download 1, so all three records count as repeats; the
        // history and --show tests expect \"3 repeats\" here.
        ArchiveData(archive, "VEL-Nori", LocalSeconds(2024, 3, 7, 11), {"111", "222", "333"}, &ok);
        ASSERT_TRUE(ok);
        // Must come right after the commit of download 3: the tests expect \"erased\" on that
        // download alone.
        archive.MarkErased();
        // A pushed record whose line went to an application.
        ArchivedDownload pushed = MakeDownload("VEL-Kiri", LocalSeconds(2024, 3, 8, 12), true);
        pushed.destination = '1';
        pushed.destinationPath = "localc";
        ASSERT_TRUE(archive.Begin(pushed));
        // The line ends in a tab and has no CR LF, which lets the resend test see whether a line
        // ending is added.
        ASSERT_TRUE(archive.Add(MakeRecord(0, RawRecord("t\tab"), "t\tab", "t\tab\t")));
        ASSERT_TRUE(archive.Commit("ok", LocalSeconds(2024, 3, 8, 12), 1, nullptr));
    }

    // Runs pendra-sync on the folder (or on `folder`); its exit status, standard output and
    // error in `output`.
    int Run(std::vector<std::string> args, std::string* output, const std::string& folder = {}) {
        // In front of the test's own arguments, so a test may add a second --folder behind it.
        args.insert(args.begin(), {"--folder", folder.empty() ? folder_.path() : folder});
        ChildProcess process(PENDRA_SYNC_BIN, args, folder_.File("run.out"));
        EXPECT_TRUE(process.Started());
        const int status = process.Wait(60000);
        *output = process.Output();
        return status;
    }

    TempFolder folder_;
};

TEST_F(ArchiveCliTest, HistoryListsTheDownloadsNewestFirstWithItsFilters) {
    // Collector-independent tail of the file downloads; the path is the fixed one MakeDownload
    // gives each of them.
    const std::string file = " File /home/me/myData/2024_03/A1B2C3_20240305140709.txt  ok";
    const std::string lines[] = {
        "1  2024-03-05 09:00:00  COM5  VEL-Nori[A1B2C3]  download  3 records " + file + "\n",
        "2  2024-03-06 10:00:00  COM5  VEL-Kiri[A1B2C3]  download  1 record " + file + "\n",
        "3  2024-03-07 11:00:00  COM5  VEL-Nori[A1B2C3]  download  3 records, 3 repeats " + file +
            ", erased\n",
        "4  2024-03-08 12:00:00  COM5  VEL-Kiri[A1B2C3]  pushed  1 record  Excel localc  ok\n",
    };
    struct Case {
        std::vector<std::string> filters;
        std::string expected;
    };
    // The name filter ignores case and matches any part of the shown name, even across the bracket
    // (\"KIRI[A1\"). \"%\" finds nothing, so it is taken as a plain character and not as a
    // wildcard. --since includes the day itself: 2024-03-06 keeps download 2, made at 10:00 that
    // day.
    const Case cases[] = {
        {{}, lines[3] + lines[2] + lines[1] + lines[0]},
        {{"--collector", "nori"}, lines[2] + lines[0]},
        {{"--collector", "KIRI[A1"}, lines[3] + lines[1]},
        {{"--since", "2024-03-06"}, lines[3] + lines[2] + lines[1]},
        {{"--since", "2024-03-07", "--collector", "Nori"}, lines[2]},
        {{"--collector", "%"}, ""},
        {{"--since", "2025-01-01"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--history"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        std::string output;
        EXPECT_EQ(Run(args, &output), 0);
        EXPECT_EQ(output, c.expected);
    }
}

TEST_F(ArchiveCliTest, ShowGivesTheDownloadsFieldsRecordsAndLines) {
    std::string output;
    ASSERT_EQ(Run({"--show", "3"}, &output), 0) << output;
    // The raw bytes follow from RawRecord: 08 is the 3 data bytes plus 5, 06 the type, 313131 the
    // text \"111\", and 60CB21C9 the stamp. \"0 reported\" stands beside \"3 archived\" because
    // MakeDownload sets no record count. Control bytes of the line are shown escaped, while the
    // settings come out as plain hex.
    for (const char* part :
         {"Download      3\n", "Collector     VEL-Nori[A1B2C3]\n", "Identity      VEL-Nori\n",
          "Started       2024-03-07 11:00:00\n", "Outcome       ok\n",
          "Records       0 reported, 3 archived, 3 repeats\n", "Erased        yes\n",
          "Settings      5 bytes 303100FF78\n",
          "Record 0  delivered, repeat  type 6  [2024/03/05:14:07:09]\n  raw   0806313131"
          "60CB21C9\n  data  111\n  line  111\\x0d\\x0a\n",
          "Record 2  delivered, repeat"})
        EXPECT_NE(output.find(part), std::string::npos) << part << "\nin:\n" << output;
}

TEST_F(ArchiveCliTest, ResendWritesTheLinesByteForByte) {
    struct Case {
        std::string id;
        std::string lines;
    };
    const Case cases[] = {{"1", "111\r\n222\r\n333\r\n"}, {"4", "t\tab\t"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string output;
        const std::string target = folder_.File("again.txt");
        // Longer than what either resend writes (15 bytes for download 1), so leftover bytes would
        // show if the file were overwritten without being cut.
        WriteBytes(target, std::vector<uint8_t>(100, 'z'));  // replaced, not appended to
        EXPECT_EQ(Run({"--resend", c.id, "--to", target}, &output), 0) << output;
        // Nothing may be said on success, because with \"-\" the same output carries the lines and
        // has to match them exactly.
        EXPECT_EQ(output, "");
        EXPECT_EQ(ReadText(target), c.lines);
        EXPECT_EQ(Run({"--resend", c.id, "--to", "-"}, &output), 0);
        EXPECT_EQ(output, c.lines);
    }
}

TEST_F(ArchiveCliTest, ExportCsvWritesEveryRecord) {
    std::string output;
    const std::string csv = folder_.File("all.csv");
    ASSERT_EQ(Run({"--export-csv", csv}, &output), 0) << output;
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(ParseCsv(ReadText(csv), &rows));
    // The header, then 3, 1, 3 and 1 records of the four downloads: 9 rows.
    ASSERT_EQ(rows.size(), 1u + 3 + 1 + 3 + 1);
    EXPECT_EQ(rows[0][0], "download");
    // The export runs from the oldest download to the newest, the reverse of --history.
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows.back()[0], "4");
}

// Another user's link in a shared sticky folder, aimed at the user's settings file under the
// name the export goes to: the link is replaced by the export, the settings file untouched.
TEST_F(ArchiveCliTest, WritingThroughALinkPlantedInASharedFolderReplacesTheLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const std::string shared = folder_.File("tmp"), victim = folder_.File("common.vel"), name = shared + "/out.txt";
    std::filesystem::create_directory(shared);
    // The leading 1 is the sticky bit: everyone may create entries here, but an ordinary user may
    // not remove or rename those of others.
    std::filesystem::permissions(shared, std::filesystem::perms(01777));
    const std::vector<uint8_t> settings(256, 'S');
    WriteBytes(victim, settings);
    struct Case {
        std::vector<std::string> args;
        std::string starts;  // what the file then begins with
    };
    const Case cases[] = {{{"--export-csv", name}, "download,"}, {{"--resend", "1", "--to", name}, "111\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The second case would otherwise find the first one's export under this name, and
        // create_symlink fails on an existing entry.
        std::filesystem::remove(name);
        std::filesystem::create_symlink(victim, name);
        // lchown changes the owner of the link itself; chown would follow it and change the
        // settings file instead.
        ASSERT_EQ(::lchown(name.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        std::string output;
        EXPECT_EQ(Run(c.args, &output), 0) << output;
        EXPECT_FALSE(std::filesystem::is_symlink(name));
        // rfind with position 0 tests only the beginning of the text, so this is a \"starts
        // with\".
        EXPECT_EQ(ReadText(name).rfind(c.starts, 0), 0u) << ReadText(name);
        EXPECT_EQ(ReadBytes(victim), settings);
        // The export must be the only entry: a temporary file left beside it would make this 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), std::filesystem::directory_iterator()), 1);
    }
}

// Sanitizer builds run several times slower; they may say so.
double TimeScale() {
    const char* scale = std::getenv("PENDRA_TEST_TIME_SCALE");
    // Never below 1, so a scale cannot tighten a limit: \"4\" turns 3 s into 12 s, while text that
    // is no number reads as 0 and is raised to 1.
    return scale ? std::max(1.0, std::atof(scale)) : 1.0;
}

// A small file system of its own, mounted for one test (which needs root for it) and
// unmounted afterwards: filled up, or made read-only.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so two listings can be compared only once sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// Reading the archive writes nothing: --history, --show, --resend and --export-csv work in
// a settings folder that is full or read-only, and change nothing in it; in a folder without
// an archive none is made.
TEST_F(ArchiveCliTest, ReadingWorksInAFullOrReadOnlyFolderAndChangesNothing) {
    enum class Kind { NoArchive, Full, ReadOnly };
    std::string skipped;
    for (Kind kind : {Kind::NoArchive, Kind::Full, Kind::ReadOnly}) {
        const char* name = kind == Kind::NoArchive ? "no archive" : kind == Kind::Full ? "full folder" : "read-only folder";
        SCOPED_TRACE(name);
        const std::string folder = folder_.File(kind == Kind::NoArchive ? "empty" : kind == Kind::Full ? "full" : "ro");
        // Declared outside the branch that creates it, so the mount lasts through the runs and
        // comparisons below and is released at the end of this round.
        std::unique_ptr<SmallFileSystem> small;
        if (kind == Kind::NoArchive) {
            std::filesystem::create_directories(folder);
        } else {
            small = std::make_unique<SmallFileSystem>(folder);
            if (!small->Mounted()) {
                // Noted and passed over instead of skipping at once, so that the remaining kinds
                // are still tried.
                skipped += std::string(name) + ": " + small->WhyNot() + "; ";
                continue;
            }
            ASSERT_TRUE(SaveRetentionDays(folder, 0));
            // Ends with this branch, so the archive is written and its object gone before the
            // folder is filled or made read-only.
            SqliteRecordArchive archive(folder, UnixTimeNow());
            bool ok = false;
            ArchiveData(archive, "VEL-Nori", LocalSeconds(2024, 3, 5, 9), {"111", "222"}, &ok);
            ASSERT_TRUE(ok) << archive.LastError();
        }
        if (kind == Kind::Full) {
            ASSERT_TRUE(small->Fill());
        } else if (kind == Kind::ReadOnly) {
            ASSERT_TRUE(small->MakeReadOnly()) << std::strerror(errno);
        }
        // Taken after filling or remounting, so whatever the preparation left in the folder
        // belongs to the expected state.
        const std::vector<std::string> before = FolderEntries(folder);
        const std::vector<uint8_t> archiveBefore =
            kind == Kind::NoArchive ? std::vector<uint8_t>() : ReadBytes(folder + "/archive.db");
        const bool empty = kind == Kind::NoArchive;
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string part;  // of the output
        };
        // A folder without an archive is said to be one (exit 1), and none is made.
        const std::string none = "holds no download archive (archive.db)";
        // Each command is expected to succeed on an archive and to fail with status 1 on the
        // folder without one. The parts sought come from the two records \"111\" and \"222\"
        // archived above.
        const Case cases[] = {
            {{"--history"}, empty ? 1 : 0, empty ? none : "1  2024-03-05 09:00:00  COM5  VEL-Nori[A1B2C3]  download  2 records"},
            {{"--show", "1"}, empty ? 1 : 0, empty ? none : "Record 1  delivered"},
            {{"--resend", "1", "--to", "-"}, empty ? 1 : 0, empty ? none : "111\r\n222\r\n"},
            {{"--export-csv", "-"}, empty ? 1 : 0, empty ? none : "\r\n1,VEL-Nori,"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.args));
            std::string output;
            EXPECT_EQ(Run(c.args, &output, folder), c.status) << output;
            EXPECT_NE(output.find(c.part), std::string::npos) << output;
        }
        // The archive is compared byte for byte, since a changed content would not show in the
        // list of names below.
        EXPECT_EQ(kind == Kind::NoArchive ? std::vector<uint8_t>() : ReadBytes(folder + "/archive.db"), archiveBefore);
        std::vector<std::string> after = FolderEntries(folder);
        // SQLite's own index of the journal, made beside the archive where it can be.
        if (kind == Kind::Full)
            after.erase(std::remove_if(after.begin(), after.end(),
                                       [](const std::string& n) { return n == "archive.db-shm" || n == "archive.db-wal"; }),
                        after.end());
        EXPECT_EQ(after, before) << "nothing made, moved or removed";
    }
    // Reached after every kind had its turn; failures already recorded still make the test fail.
    if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

// One download of 100,000 records exports and shows in well under 3 s: each of its rows is
// read once.
TEST_F(ArchiveCliTest, AHundredThousandRecordDownloadExportsAndShowsQuickly) {
    constexpr int kRecords = 100000;
    {
        SqliteRecordArchive archive(folder_.path(), UnixTimeNow());
        // Follows the four downloads of SetUp, so its number is 5, the one --show asks for below.
        ASSERT_TRUE(archive.Begin(MakeDownload("VEL-Big", LocalSeconds(2024, 3, 9, 8))));
        // Index and data count together, so the last record is number 99999 with the data
        // 000000099999; finding both shows that the output reaches its end.
        for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(archive.Add(GeneratedRecord(i, i)));
        ASSERT_TRUE(archive.Commit("ok", LocalSeconds(2024, 3, 9, 9), kRecords, nullptr)) << archive.LastError();
    }
    const std::string csv = folder_.File("big.csv");
    struct Case {
        std::vector<std::string> args;
        std::string last;  // the end of what it wrote
    };
    const Case cases[] = {
        {{"--export-csv", csv}, ",000000099999,"},
        {{"--show", "5"}, "Record 99999  delivered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string output;
        const auto started = std::chrono::steady_clock::now();
        // Cut to 1000 characters because --show prints all of the records, which would flood a
        // failure message.
        EXPECT_EQ(Run(c.args, &output), 0) << output.substr(0, 1000);
        // Covers the whole run as a user meets it, with the start of the process and the reading
        // of its output.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LT(seconds, 3.0 * TimeScale());
        // substr(2) drops the two dashes, giving the property names export-csv_ms and show_ms.
        RecordProperty(c.args[0].substr(2) + "_ms", static_cast<int>(seconds * 1000));
        const std::string written = c.args[0] == "--show" ? output : ReadText(csv);
        EXPECT_NE(written.find(c.last), std::string::npos);
        if (c.args[0] == "--export-csv") {
            std::vector<std::vector<std::string>> rows;
            ASSERT_TRUE(ParseCsv(written, &rows));
            // The 9 rows of the small export plus 100,000, so 100,009: no record is dropped or
            // split in the long one.
            EXPECT_EQ(rows.size(), 1u + 3 + 1 + 3 + 1 + kRecords);
        }
    }
}

TEST_F(ArchiveCliTest, ErrorsAreToldWithTheirExitStatus) {
    std::filesystem::create_directory(folder_.File("a-folder"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 goes with a well-formed request that cannot be carried out, such as an unknown
    // download or a target that cannot be written; 64 goes with arguments that are refused. Both
    // kinds of bad date are here: 2024-3-5 lacks its zeros, and 2023-02-29 has the right form but
    // 2023 is no leap year. Download numbers start at 1, so 0 is refused as an argument and not
    // looked up.
    const Case cases[] = {
        {{"--show", "99"}, 1, "holds no download 99 (see --history)"},
        {{"--resend", "99", "--to", "-"}, 1, "holds no download 99"},
        {{"--resend", "1", "--to", folder_.File("no-such-folder/x.txt")},
         1,
         "cannot write " + folder_.File("no-such-folder/x.txt") + ": "},
        {{"--resend", "1", "--to", folder_.File("a-folder")},
         1,
         "cannot write " + folder_.File("a-folder") + ": "},
        {{"--export-csv", folder_.File("no-such-folder/x.csv")}, 1, "cannot write "},
        {{"--show", "abc"},
         64,
         "--show wants the number of a download (see --history), not \"abc\""},
        {{"--resend", "0", "--to", "-"}, 64, "--resend wants the number of a download"},
        {{"--history", "--since", "2024-3-5"},
         64,
         "--since wants a date YYYY-MM-DD, not \"2024-3-5\""},
        {{"--history", "--since", "2023-02-29"}, 64, "--since wants a date"},
        {{"--resend", "1"}, 64, "--resend needs --to PATH"},
        {{"--show", "1", "--to", "-"}, 64, "--to goes with --resend only"},
        {{"--show", "1", "--collector", "x"}, 64, "--collector and --since go with --history only"},
        {{"--collector", "x"}, 64, "give one of --history, --show, --resend and --export-csv"},
        {{"--history", "--show", "1"}, 64, "give one of"},
        {{"--history", "--sync-all"}, 64, "go without --sync-all and --watch"},
        {{"--show"}, 64, "--show needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string output;
        EXPECT_EQ(Run(c.args, &output), c.status);
        // The program's name has to open the output, so nothing may be printed ahead of the
        // message.
        EXPECT_EQ(output.rfind("pendra-sync: ", 0), 0u) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
    // The failed writes above must not have created the missing folder on their way.
    EXPECT_FALSE(FileExists(folder_.File("no-such-folder")));
}

// A reading command on a folder without an archive (a mistyped --folder, a folder where
// nothing was downloaded) says so; it never shows an empty history and makes no archive.
TEST_F(ArchiveCliTest, ReadingAFolderWithoutAnArchiveIsAnError) {
    const std::string empty = folder_.File("empty");
    std::filesystem::create_directory(empty);
    const std::vector<std::string> commands[] = {
        {"--history"}, {"--show", "1"}, {"--export-csv", "-"}, {"--resend", "1", "--to", "-"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(::testing::PrintToString(command));
        std::vector<std::string> args = command;
        // Run has already put the filled folder in front; the message expected below names the
        // empty one, so the last --folder given has to win.
        args.insert(args.end(), {"--folder", empty});
        std::string output;
        EXPECT_EQ(Run(args, &output), 1);
        // Compared whole, so no header or empty list may accompany the message, not even for the
        // commands that write to \"-\".
        EXPECT_EQ(output, "pendra-sync: the settings folder " + empty +
                              " holds no download archive (archive.db): nothing has been downloaded with it\n");
        EXPECT_FALSE(FileExists(empty + "/archive.db"));
    }
}

}  // namespace
