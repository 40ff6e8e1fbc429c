// The file destination: the default folder prompt and the opening of the destination file.
#include <filesystem>

#include "app/PendraDlg.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "sync/LocalClock.h"

void CPendraDlg::CheckDefaultFolder() {
    const std::string folder = platform::DefaultDataFolder();
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) return;
    const std::string text = "Default directory(" + folder + ") does not exist\r\nDo you want to create it now?";
    if (host_->ShowMessageBox(text, "Create directory", MessageBoxKind::CreateFolder) == MessageBoxAnswer::Yes)
        std::filesystem::create_directory(folder, ec);
}

namespace {
// Different names for one moment's file: the name itself, then "_2", "_3", ...
constexpr int kMostCopies = 1000;
}  // namespace

int CPendraDlg::OpenDestinationFile(int port) {
    CheckDefaultFolder();
    destPath = pathSettings_.path;
    destTemplated_ = false;
    if (destPath.find("sn_timestamp.txt") != std::string::npos) return OpenTemplatedFile(port, destPath);
    // A path the user chose keeps its replace behaviour when append is off: its new lines
    // replace the old ones once the delivery has succeeded.
    const auto how = SlotSettings::OnOnlyIfOne(pathSettings_.append) ? DeliveryFile::How::Append
                                                                     : DeliveryFile::How::Replace;
    return destFile.Open(destPath, how, [this] { return stopping_.load(); }) ? kResultOk : kResultOpenFailed;
}

int CPendraDlg::OpenTemplatedFile(int port, std::string pathTemplate) {
    destTemplated_ = true;
    const LocalDateTime now = CurrentLocalTime();
    destPath = util.BuildFileNameAt(pathTemplate, port, now);
    std::error_code ec;
    if (SlotSettings::OnOnlyIfOne(pathSettings_.append) && std::filesystem::exists(destPath, ec))
        return destFile.Open(destPath, DeliveryFile::How::Append, [this] { return stopping_.load(); }) ? kResultOk
                                                                                                       : kResultOpenFailed;
    // A templated name is one delivery's own file: two deliveries within one second (two
    // pushed records, a download and a push, another Pendra) each get a file of their own,
    // created exclusively, so neither can empty the other's.
    for (int copy = 1; copy <= kMostCopies; ++copy) {
        if (copy > 1) destPath = util.BuildFileNameAt(pathTemplate, port, now, copy);
        if (destFile.Open(destPath, DeliveryFile::How::CreateNew)) return kResultOk;
        if (!destFile.Exists()) break;  // failed for another reason
    }
    return kResultOpenFailed;
}

std::string ParentFolder(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}
