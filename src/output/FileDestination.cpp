// The file destination: the default folder prompt, the opening of the destination file and
// its close.
#include "output/FileDestination.h"

#include <cstring>
#include <filesystem>

#include "app/DialogHost.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "sync/LocalClock.h"
#include "sync/QVUtil.h"
#include "sync/SyncResults.h"

void CheckDefaultFolder(CDialogHost& host) {
    const std::string folder = platform::DefaultDataFolder();
    std::error_code ec;
    if (std::filesystem::exists(platform::FsPath(folder), ec)) return;
    const std::string text = "Default directory(" + folder + ") does not exist\r\nDo you want to create it now?";
    if (host.ShowMessageBox(text, "Create directory", MessageBoxKind::CreateFolder) == MessageBoxAnswer::Yes)
        std::filesystem::create_directory(platform::FsPath(folder), ec);
}

namespace {
// Different names for one moment's file: the name itself, then "_2", "_3", ...
constexpr int kMostCopies = 1000;
}  // namespace

int FileDestination::Prepare(int port, const SlotSettings& settings) {
    services_.checkDefaultFolder();
    path = settings.path;
    templated_ = false;
    if (path.find("sn_timestamp.txt") != std::string::npos) return OpenTemplated(port, settings);
    // A path the user chose keeps its replace behaviour when append is off: its new lines
    // replace the old ones once the delivery has succeeded.
    const auto how = SlotSettings::OnOnlyIfOne(settings.append) ? DeliveryFile::How::Append
                                                                : DeliveryFile::How::Replace;
    return file.Open(path, how, [this] { return services_.stopping.load(); }) ? kResultOk : kResultOpenFailed;
}

int FileDestination::OpenTemplated(int port, const SlotSettings& settings) {
    templated_ = true;
    const std::string pathTemplate = settings.path;
    const LocalDateTime now = CurrentLocalTime();
    path = services_.util.BuildFileNameAt(pathTemplate, port, now);
    std::error_code ec;
    if (SlotSettings::OnOnlyIfOne(settings.append) && std::filesystem::exists(platform::FsPath(path), ec))
        return file.Open(path, DeliveryFile::How::Append, [this] { return services_.stopping.load(); })
                   ? kResultOk
                   : kResultOpenFailed;
    // A templated name is one delivery's own file: two deliveries within one second (two
    // pushed records, a download and a push, another Pendra) each get a file of their own,
    // created exclusively, so neither can empty the other's.
    for (int copy = 1; copy <= kMostCopies; ++copy) {
        if (copy > 1) path = services_.util.BuildFileNameAt(pathTemplate, port, now, copy);
        if (file.Open(path, DeliveryFile::How::CreateNew)) return kResultOk;
        if (!file.Exists()) break;  // failed for another reason
    }
    return kResultOpenFailed;
}

std::string FileDestination::PrepareFailedText(const std::string& listed, const std::string&) const {
    // A special file is named as such, and so is a lock another program kept; other
    // failures keep the plain line.
    const std::string& why = file.Error();
    const bool named = why.rfind("it is ", 0) == 0 || why.rfind("another program", 0) == 0;
    return "ERROR: " + listed + ": Failed to open " + path + (named ? " (" + why + ")" : "") + "\r\n";
}

void FileDestination::Abandon() {
    if (file.IsOpen()) file.RollBack();
}

bool FileDestination::DeliverLine(char* line) { return file.IsOpen() && file.WriteLine(line, std::strlen(line)); }

DestinationClose FileDestination::Close(bool succeeded, bool lineFailed) {
    DestinationClose close;
    if (!file.IsOpen()) return close;
    close.held = true;
    // A delivery that stopped short with every line it made written keeps them, except in a
    // file replaced at each delivery, whose old lines stay until a download succeeds; a
    // failed write puts the file back as it was.
    if (!lineFailed && (succeeded || (!file.Replaces() && file.Lines() > 0))) {
        // The lines are on the disk, and so is the file's name in its folder (and the month
        // folder's in its parent), before anything may erase the collector.
        bool ok = file.Commit();
        if (ok && file.Created() && templated_) ok = platform::SyncFolder(ParentFolder(ParentFolder(path)));
        if (ok) {
            close.kept = true;
            return close;
        }
        close.closeFailed = true;
    }
    // A file already closed by a failed commit keeps nothing that counts as delivered.
    close.keptLines = file.RollBack();
    close.rollBackFailed = file.RollBackFailed();
    return close;
}

std::string FileDestination::LineFailedText(const std::string& collector, int32_t) const {
    return "ERROR: " + collector + ": Failed to write " + path + "\r\n";
}

std::unique_ptr<IDestination> MakeFileDestination(const DestinationKind&, DestinationServices& services) {
    return std::make_unique<FileDestination>(services);
}

std::string ParentFolder(const std::string& path) {
    const std::string parent = platform::PathText(platform::FsPath(path).parent_path());
    return parent.empty() ? "." : parent;
}
