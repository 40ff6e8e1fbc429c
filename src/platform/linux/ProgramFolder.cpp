#include "settings/SettingsStorage.h"

#include <filesystem>
#include <mutex>

namespace {
/// Guards `g_folderOverride`.
std::mutex g_folderLock;
std::string g_folderOverride;
}  // namespace

void SetProgramFolder(const std::string& folder) {
    std::lock_guard guard(g_folderLock);
    g_folderOverride = folder;
}

std::string GetProgramFolder() {
    std::string folder;
    {
        std::lock_guard guard(g_folderLock);
        folder = g_folderOverride;
    }
    if (folder.empty()) folder = platform::DefaultSettingsFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string DefaultTemplatePath() { return JoinPath(platform::DefaultDataFolder(), "sn_timestamp.txt"); }
