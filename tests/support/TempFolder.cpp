/*
 * Gives a test its own folder on disk and small helpers to write, read and check files. The
 * constructor claims the folder and keeps its path as text, and the destructor deletes it. The
 * helpers turn path text into a file system path only where the standard library needs one.
 */
#include "support/TempFolder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "settings/SettingsStorage.h"

// Paths are the program's UTF-8 text, as everywhere in Pendra.
TempFolder::TempFolder() {
    // A new folder with a random name, made by create_directory, which fails for a name that
    // exists already (as mkdtemp does, but on every platform).
    const auto base = std::filesystem::temp_directory_path();
    std::random_device seed;
    // The clock is mixed in so that names still differ between runs where random_device repeats
    // its values.
    std::mt19937_64 random(seed() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // The mask keeps 48 bits, at most 12 hex digits: 12 + 12 characters and the terminator
        // take 25 of the 32 bytes.
        std::snprintf(name, sizeof name, "pendra-test-%012llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        std::error_code error;
        if (std::filesystem::create_directory(base / name, error)) {
            path_ = platform::PathText(base / name);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A test may have taken away the folder's own write permission, which would block removing its
    // entries. Errors go to `ignored` because a destructor must not throw.
    std::filesystem::permissions(platform::FsPath(path_), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(platform::FsPath(path_), ignored);
}

std::string TempFolder::File(const std::string& name) const { return JoinPath(path_, name); }

std::vector<uint8_t> ReadBytes(const std::string& path) {
    // A file that cannot be opened reads as empty; FileExists tells the two apart.
    std::ifstream in(platform::FsPath(path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(platform::FsPath(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path) {
    auto bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

bool FileExists(const std::string& path) { return std::filesystem::exists(platform::FsPath(path)); }

void SetEnvironment(const std::string& name, const char* value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value : "");  // an empty value removes the variable
#else
    if (value) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
#endif
}
