// archive-writer: archives downloads from one simulated collector, for the tests that need
// another process on the same archive or a process limit.
//
//     archive-writer FOLDER COLLECTOR DOWNLOADS RECORDS [FILE-SIZE-LIMIT]
//
// Each download holds RECORDS records with the same bytes every time (nothing is erased, so
// every download after the first repeats them all). With FILE-SIZE-LIMIT no file may grow
// past that many bytes, as on a full disk. Exit status: 0 all committed; 3 a commit failed
// (its reason on standard output); 2 a download could not begin; 64 a bad command line.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 64;
    const std::string folder = argv[1], collector = argv[2];
    const int downloads = std::atoi(argv[3]), records = std::atoi(argv[4]);
    if (argc == 6) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::atoll(argv[5]));
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 64;
    }
    SqliteRecordArchive archive(folder, UnixTimeNow());
    std::vector<std::string> data;
    for (int i = 0; i < records; ++i)
        data.push_back(collector + "-" + std::to_string(i) + std::string(40, 'x'));
    for (int n = 0; n < downloads; ++n) {
        if (!archive.Begin(MakeDownload(collector, UnixTimeNow()))) {
            std::printf("begin: %s\n", archive.LastError().c_str());
            return 2;
        }
        for (int i = 0; i < records; ++i)
            archive.Add(MakeRecord(i, RawRecord(data[i]), data[i], data[i] + "\r\n"));
        int repeats = -1;
        if (!archive.Commit("ok", UnixTimeNow(), records, &repeats)) {
            std::printf("commit: %s\n", archive.LastError().c_str());
            return 3;
        }
        std::printf("committed %d with %d repeats\n", n, repeats);
    }
    return 0;
}
