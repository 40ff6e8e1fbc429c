// The file destination: the default folder prompt and the opening of the destination file.
#include <filesystem>

#include "app/PendraDlg.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"

void CPendraDlg::CheckDefaultFolder() {
    const std::string folder = platform::DefaultDataFolder();
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) return;
    const std::string text = "Default directory(" + folder + ") does not exist\r\nDo you want to create it now?";
    if (host_->ShowMessageBox(text, "Create directory", MessageBoxKind::CreateFolder) == MessageBoxAnswer::Yes)
        std::filesystem::create_directory(folder, ec);
}

int CPendraDlg::OpenDestinationFile(int port) {
    CheckDefaultFolder();
    destPath = g_setPath.Get(port);
    if (destPath.find("sn_timestamp.txt") != std::string::npos) destPath = util.BuildFileName(destPath, port);
    std::error_code ec;
    const bool append = OnOnlyIfOne(g_setAppend, port) && std::filesystem::exists(destPath, ec);
    const bool opened = destFile.Open(destPath, append ? CFile::Mode::AppendExisting : CFile::Mode::CreateTruncate);
    return opened ? kResultOk : kResultOpenFailed;
}
