/*
 * Splits a command line into words, looks its first word up on the search path, and spawns it with
 * a filtered copy of the environment. Start and Installed both split through Words, so they agree
 * on which word is the program. Start does not ask Installed first but goes by the result of the
 * spawn itself.
 */
#include "platform/linux/DesktopPrograms.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "output/DesktopAutomation.h"

extern char** environ;

namespace desktop_programs {

// Splits at white space only; quotes are not interpreted, so a path with a space in it becomes two
// words.
std::vector<std::string> Words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

namespace {
bool OnPath(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// True when `entry` ("NAME=value") has the name of one of `set`'s entries.
bool Replaced(const char* entry, const std::vector<std::string>& set) {
    for (const std::string& s : set) {
        const size_t name = s.find('=');
        // The comparison includes the '=', so "LANG=C" in `set` replaces "LANG=de" but leaves
        // "LANGUAGE=de" alone.
        if (name != std::string::npos && std::strncmp(entry, s.c_str(), name + 1) == 0) return true;
    }
    return false;
}
}  // namespace

bool Installed(const std::string& command) {
    auto words = Words(command);
    return !words.empty() && OnPath(words[0]);
}

bool Start(const std::string& command, const std::vector<std::string>& set) {
    auto words = Words(command);
    if (words.empty()) return false;
    std::vector<char*> argv;
    // argv points into the strings of `words`, which must stay unchanged until the spawn has
    // returned.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // not tied to Pendra's session
    // The program gets Pendra's environment without the central database's variables.
    std::vector<std::string> added(set.begin(), set.end());
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!IsWithheldVariable(*entry, false) && !Replaced(*entry, set)) environment.push_back(*entry);
    // Entries from `set` skip the withheld-variable filter above; the copy in `added` gives the
    // writable char pointers that posix_spawnp asks for.
    for (auto& entry : added) environment.push_back(entry.data());
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    if (result != 0) return false;
    // The program outlives the synchronisation; reap it when it ends.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace desktop_programs
