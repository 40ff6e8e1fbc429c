// The window's own desktop settings: the tray (in window.conf of the settings folder, the
// program's own settings file, not a collector's) and the start at login (an XDG autostart
// entry, $XDG_CONFIG_HOME/autostart/pendra.desktop, default ~/.config/autostart).
#pragma once

#include <QString>

namespace desktop {

// The program's own settings file in the settings folder.
QString ProgramSettingsFile();
// Makes `file` (a settings file that QSettings is about to write) an empty file private to
// the user (0600 less the umask) when it is not there yet: QSettings keeps the mode of the
// file it replaces, but would create a new one readable by everyone (0666 less the umask).
void CreatePrivateSettingsFile(const QString& file);
// Off unless turned on.
bool TrayEnabled();
bool SetTrayEnabled(bool on);

// Where the autostart entry lies ($XDG_CONFIG_HOME only when it is an absolute path).
QString AutostartFile();
bool AutostartEnabled();
// Writes the entry (starting `program`, the running program by default) or removes it;
// false, with the reason in `why`, when that could not be done.
bool SetAutostart(bool on, QString* why, const QString& program = {});
// `program` as one argument of an Exec key: quoted, with the reserved characters escaped and
// % doubled; empty for a path that no entry can hold (a control character in it).
QString ExecArgument(const QString& program);

}  // namespace desktop
