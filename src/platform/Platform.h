// What a platform supplies: every declaration below is implemented once per platform, by the
// folders that CMake chooses for the system (src/CMakeLists.txt):
//   platform/posix/    what every POSIX system shares (termios, poll, signals, files)
//   platform/linux/    Linux's own (sysfs, udev, X11, the XDG folders)
//   platform/windows/  Windows (Win32 serial ports, SetupAPI, the console, SendInput)
// and platform/ProgramFolder.cpp, the same everywhere. The core declares each interface beside
// the code that uses it; this header gathers them, so a new platform knows what it owes.
// Including it gives the whole contract.
//
//   Serial ports (device/Serial.h): CSerial's Close, Open, Purge, Write, Read, LineDropped,
//     WaitForInput, WakeInputWait, ReadWaiting, StillAt.
//       posix/SerialPosix.cpp over posix/ComPortMap (COM numbers to device paths, ports.map);
//       windows/SerialWindows.cpp, windows/SerialWaitWindows.cpp.
//   Present serial devices (ports/DeviceSet.h): SystemDeviceEnumerator().
//       linux/SysfsDeviceSet.cpp; windows/SetupApiDeviceSet.cpp.
//   Hot-plug (ports/HotPlug.h): CreateSystemHotPlugMonitor().
//       linux/HotPlugMonitorLinux.cpp (udev and ports.map); windows/HotPlugMonitorWindows.cpp.
//   Settings and data folders (settings/SettingsStorage.h): DefaultSettingsFolder,
//     DefaultDataFolder, WriteFileAtomically, CreatePrivateFolder, FlushFileToDisk,
//     SyncFolder, Utf8Path, FsPath, PathText.
//       linux/SettingsStorageLinux.cpp; windows/SettingsStorageWindows.cpp.
//   Opening files (settings/SettingsStorage.h): OpenFile, IsForeignLink, FileNamesIgnoreCase,
//     OpenFileSize, CutFile, TryLockFile, UnlockFile, IsFileAtPath, ReplaceFileWith.
//       posix/FileOpenPosix.cpp; windows/FileOpenWindows.cpp.
//   Local time (sync/LocalClock.h): SystemLocalTime().
//       posix/LocalTimePosix.cpp; windows/LocalTimeWindows.cpp.
//   The desktop (output/DesktopAutomation.h): SystemDesktopAutomation().
//       linux/DesktopAutomationX11.cpp; windows/DesktopAutomationWindows.cpp.
//   The programs of the application destinations (output/QVApp.h): ExcelDestination(),
//     NotepadDestination().
//       linux/DestinationPrograms.cpp; windows/DestinationPrograms.cpp.
//   Stop requests (platform/StopRequests.h): CatchStopRequests, StopRequested,
//     StopRequestsUsage.
//       posix/StopRequestsPosix.cpp (signals); windows/StopRequestsWindows.cpp (console events).
//   The console and the command line (platform/Console.h): StandardOutputIsTerminal,
//     StandardInputIsTerminal, ReadInputLine, MakeStandardOutputBinary, LogLinesEndInLineFeed,
//     IgnoreBrokenPipes, HelpOptionUsage; SettingsFolderUsage (with the settings folders);
//     TakesRunPorts, NoteRunPort, AttachRunPorts (with the COM map).
//       posix/ConsolePosix.cpp, linux/SettingsStorageLinux.cpp, posix/ComPortMap.cpp;
//       windows/ConsoleWindows.cpp, windows/SettingsStorageWindows.cpp.
//   Socket waits (platform/SocketWait.h): SocketWaiter, HostName(), PasswordFileName();
//     needed only where the central database's copier is built.
//       posix/SocketWaitPosix.cpp; windows/SocketWaitWindows.cpp.
//   Notices (platform/Notices.h): the same on every platform (header only); the platform's
//     code gives them, a front end shows them.
#pragma once

#include "device/Serial.h"
#include "output/DesktopAutomation.h"
#include "output/QVApp.h"
#include "platform/Console.h"
#include "platform/Notices.h"
#include "platform/SocketWait.h"
#include "platform/StopRequests.h"
#include "ports/DeviceSet.h"
#include "ports/HotPlug.h"
#include "settings/SettingsStorage.h"
#include "sync/LocalClock.h"
