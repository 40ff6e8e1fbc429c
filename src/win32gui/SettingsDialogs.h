// The two settings dialogs of pendra.exe: synchronisation settings (template 103) on slot
// g_settingsSlot with the caption g_settingsTitle, and the program settings (template 132)
// on slot 256. Each shows the slot's rows and, on Save, stores the controls into them; the
// main dialog's logic loads and writes the files around them.
#pragma once

#include <windows.h>

namespace win32gui {
// True when the dialog ended with Save.
bool RunSyncSettingsDialog(HINSTANCE instance, HWND owner);
bool RunProgramSettingsDialog(HINSTANCE instance, HWND owner);
}  // namespace win32gui
