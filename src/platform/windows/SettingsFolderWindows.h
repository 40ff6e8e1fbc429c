// Where a Windows copy of Pendra keeps its settings, decided by one file rather than by
// what happens to be writable: a `portable.ini` beside the programs makes the copy portable
// (settings in the programs' own folder, as the zip package has it); without it the
// settings are always in %APPDATA%\Pendra. An installed copy that still finds an older
// version's settings in its programs' folder moves them to %APPDATA%\Pendra once.
#pragma once

#include <functional>
#include <string>

namespace platform {

// The name of the file that makes a copy portable.
inline constexpr const char* kPortableMarkName = "portable.ini";

// The settings folder for programs in `programFolder` with the roaming application data
// folder `appData` (both UTF-8; `appData` empty when the system has none). For an installed
// copy, the older version's settings files found in `programFolder` are moved to the
// returned folder (a file already there is left alone on both sides), and `notice` is told
// one line for what was moved and one for each file that could not be.
std::string ChooseSettingsFolder(const std::string& programFolder, const std::string& appData,
                                 const std::function<void(const std::string&)>& notice);

// The folder of the running programs (UTF-8), empty when the system cannot tell it.
std::string ProgramFilesFolder();

}  // namespace platform
