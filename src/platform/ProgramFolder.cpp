// The settings folder rule and path joining, the same on every platform but for the
// separator.
#include "settings/SettingsStorage.h"

// Built on every platform, so the contract's header is compiled wherever it is owed.
#include "platform/Platform.h"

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
    platform::CreatePrivateFolder(folder);
    return folder;
}

namespace {
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif
}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    // A folder ending in either separator on Windows ("c:\", "c:/data/") takes no other.
    if (folder.back() == kSeparator || (kSeparator == '\\' && folder.back() == '/')) return folder + name;
    return folder + kSeparator + name;
}

std::string DefaultTemplatePath() { return JoinPath(platform::DefaultDataFolder(), "sn_timestamp.txt"); }
