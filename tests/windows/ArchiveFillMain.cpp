// pendra-test-fill-archive FOLDER DOWNLOADS RECORDS: archives DOWNLOADS downloads of RECORDS
// generated records each in archive.db of FOLDER (made when missing), as a synchronisation
// would, so a test or a measurement has a backlog for the central copy without a collector.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pendra-test-fill-archive FOLDER DOWNLOADS RECORDS\n");
        return 64;
    }
    const long downloads = std::strtol(argv[2], nullptr, 10);
    const long records = std::strtol(argv[3], nullptr, 10);
    if (downloads <= 0 || downloads > 100000 || records <= 0 || records > 1000000) {
        std::fprintf(stderr, "pendra-test-fill-archive: 1 to 100000 downloads of 1 to 1000000 records\n");
        return 64;
    }
    const int64_t now = UnixTimeNow();
    SqliteRecordArchive archive(argv[1], now);
    for (long d = 0; d < downloads; ++d) {
        ArchivedDownload download = MakeDownload("VEL-Nori", now - downloads + d);
        download.recordCount = static_cast<int32_t>(records);
        bool ok = archive.Begin(download);
        for (long i = 0; ok && i < records; ++i)
            ok = archive.Add(GeneratedRecord(static_cast<int32_t>(i), static_cast<int>(d * records + i)));
        ok = ok && archive.Commit("ok", now, static_cast<int32_t>(records), nullptr);
        archive.Finished();
        if (!ok) {
            std::fprintf(stderr, "pendra-test-fill-archive: download %ld cannot be archived: %s\n", d,
                         archive.TakeNotice().c_str());
            return 1;
        }
    }
    return 0;
}
