// The user's local files: settings, archive and the folder they live in are private to the
// user whatever the umask; output files are documents (0666 less the umask); and a symbolic
// link that another user planted in a shared folder never aims Pendra's writes elsewhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"
#include "device/PortTables.h"
#include "output/DeliveryFile.h"
#include "output/ReplacementFile.h"
#include "platform/posix/ComPortMap.h"
#include "settings/SettingsStorage.h"
#include "settings/SyncData.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

// Sets the umask for one case and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

bool DeliverLine(const std::string& path, DeliveryFile::How how, std::string* why) {
    DeliveryFile file;
    if (!file.Open(path, how)) {
        *why = file.Error();
        return false;
    }
    if (!file.WriteLine("L1\r\n", 4) || !file.Commit()) {
        file.RollBack();
        *why = "failed";
        return false;
    }
    return true;
}
}  // namespace

TEST(LocalFilesTest, SettingsAndArchiveArePrivateAndOutputsAreDocumentsWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        ScopedUmask umask(mask);
        TempFolder temp;
        const std::string home = temp.File("home");
        ASSERT_TRUE(fs::create_directory(home));
        fs::permissions(home, fs::perms(0755));
        const std::string config = home + "/.config", folder = config + "/pendra";
        SetProgramFolder(folder);
        ASSERT_EQ(GetProgramFolder(), folder);
        // Made by Pendra: 0700 less the umask; the home folder that was there stays.
        EXPECT_EQ(ModeOf(config), 0700 & ~mask);
        EXPECT_EQ(ModeOf(folder), 0700 & ~mask);
        EXPECT_EQ(ModeOf(home), 0755u);

        CSyncData settings;  // writes common.vel
        ReplaceIdent(g_modelReply[7], reinterpret_cast<const uint8_t*>("QVAA1234"), 8);
        ASSERT_TRUE(settings.LoadSettings(7));  // QVAA1234.vel, a copy of common.vel
        g_settingsSlot = 7;
        ASSERT_TRUE(settings.SaveSettings());
        ASSERT_TRUE(SaveRetentionDays(folder, 30));  // archive.conf
        ASSERT_NE(platform::ComPortMap::System().NumberForIdentity("usb-0000:00:14.0-1"), 0);  // ports.map
        {
            SqliteRecordArchive archive(folder, UnixTimeNow());
            bool archived = false;
            ArchiveData(archive, "QVAA1234", UnixTimeNow(), {"111", "222"}, &archived);
            ASSERT_TRUE(archived);
            // Every file there now, the archive's journal files included while it is open.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
                EXPECT_EQ(ModeOf(entry.path().string()), 0600 & ~mask) << entry.path().filename();
            }
            for (const char* name : {"common.vel", "QVAA1234.vel", "archive.conf", "ports.map", "archive.db"})
                EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }

        // Output files: documents, as the user's other programs make them.
        const std::string out = temp.File("out");
        ASSERT_TRUE(fs::create_directory(out));
        std::string why;
        ASSERT_TRUE(DeliverLine(out + "/appended.txt", DeliveryFile::How::Append, &why)) << why;
        ASSERT_TRUE(DeliverLine(out + "/replaced.txt", DeliveryFile::How::Replace, &why)) << why;
        ASSERT_TRUE(DeliverLine(out + "/new.txt", DeliveryFile::How::CreateNew, &why)) << why;
        ASSERT_TRUE(WriteReplacementFile(out + "/export.csv", "a,b\r\n", 5, &why)) << why;
        for (const char* name : {"appended.txt", "replaced.txt", "new.txt", "export.csv"})
            EXPECT_EQ(ModeOf(out + "/" + name), 0666 & ~mask) << name;
        // A document replaced keeps the permissions its owner gave it.
        fs::permissions(out + "/export.csv", fs::perms(0640));
        ASSERT_TRUE(WriteReplacementFile(out + "/export.csv", "c\r\n", 3, &why)) << why;
        EXPECT_EQ(ModeOf(out + "/export.csv"), 0640u);
        EXPECT_EQ(ReadText(out + "/export.csv"), "c\r\n");
    }
}

// In a shared sticky folder (/tmp), another user has planted a link to the victim's settings
// file under the name the victim writes to. A file written whole (an export, "Save lines
// as...") replaces the link itself; an appended or replaced destination file is not reached
// through it; the user's own link still works as a link.
TEST(LocalFilesTest, ALinkPlantedInASharedFolderIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    enum class Write { WholeFile, Append, Replace };
    struct Case {
        const char* name;
        Write write;
        bool foreign;          // the link is another user's
        bool ok;               // the write succeeds
        std::string victim;    // the victim's file afterwards
        bool linkStays;        // the name is still the link afterwards
    };
    const std::string secret = "SECRET SETTINGS\n";
    const Case cases[] = {
        {"export through another's link", Write::WholeFile, true, true, secret, false},
        {"export through the own link", Write::WholeFile, false, true, secret, false},
        {"append through another's link", Write::Append, true, false, secret, true},
        {"append through the own link", Write::Append, false, true, secret + "L1\r\n", true},
        {"replace through another's link", Write::Replace, true, false, secret, true},
        {"replace through the own link", Write::Replace, false, true, "L1\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const std::string shared = temp.File("tmp"), victim = temp.File("common.vel");
        ASSERT_TRUE(fs::create_directory(shared));
        fs::permissions(shared, fs::perms(01777));
        WriteBytes(victim, std::vector<uint8_t>(secret.begin(), secret.end()));
        const std::string name = shared + "/export.txt";
        fs::create_symlink(victim, name);
        if (c.foreign) {
            ASSERT_EQ(::lchown(name.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }

        std::string why;
        bool ok = false;
        switch (c.write) {
            case Write::WholeFile: ok = WriteReplacementFile(name, "L1\r\n", 4, &why); break;
            case Write::Append: ok = DeliverLine(name, DeliveryFile::How::Append, &why); break;
            case Write::Replace: ok = DeliverLine(name, DeliveryFile::How::Replace, &why); break;
        }
        EXPECT_EQ(ok, c.ok) << why;
        if (!c.ok) {
            EXPECT_EQ(why, "it is a symbolic link of another user, which is not followed");
        }
        EXPECT_EQ(ReadText(victim), c.victim);
        EXPECT_EQ(fs::is_symlink(name), c.linkStays);
        if (!c.linkStays) {
            EXPECT_EQ(ReadText(name), "L1\r\n");
        }
        // Nothing left beside it.
        size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(shared)) entries += entry.path() == name ? 0 : 1;
        EXPECT_EQ(entries, 0u);
    }
}
