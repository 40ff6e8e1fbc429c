// "Download history" of pendra.exe (template 140): the downloads of the archive newest
// first, narrowed by a collector text as one types, and "Save lines as..." writing the
// selected download's lines again, byte for byte as delivered. The same rows as the Linux
// window (archive/HistoryTexts.h).
//
// The archive is read on the window's thread when the dialog opens and when the filter
// changes, each a user's own action; the wait is at most a commit under way and the disk.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

class SqliteRecordArchive;

namespace win32gui {
// Runs the dialog modally over `archive` (which outlives it).
void RunHistoryDialog(HINSTANCE instance, HWND owner, SqliteRecordArchive* archive);
// The same, modeless, for tests: the dialog's window, destroyed by the caller.
HWND CreateHistoryDialog(HINSTANCE instance, HWND owner, SqliteRecordArchive* archive);

// Test hooks: the file the user names in "Save lines as..." for a suggested name (nothing:
// cancelled), and the error messages shown.
extern std::function<std::optional<std::string>(const std::string& suggested)> historySaveHook;
extern std::function<void(const std::string&)> historyMessageHook;
}  // namespace win32gui
