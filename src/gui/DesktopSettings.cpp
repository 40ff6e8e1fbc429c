/*
 * Keeps two independent desktop choices: the tray as a value in the program's settings file, and
 * the start at login as the mere existence of an autostart entry. Both are read from disk at each
 * call, with no state held here. The setters report failure by their return value, and
 * SetAutostart adds a reason.
 */
#include "gui/DesktopSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include <cstdio>

#include "settings/SettingsStorage.h"

namespace desktop {

QString ProgramSettingsFile() {
    return QString::fromLocal8Bit(JoinPath(GetProgramFolder(), "window.conf").c_str());
}

bool TrayEnabled() {
    const QSettings stored(ProgramSettingsFile(), QSettings::IniFormat);
    return stored.value("desktop/tray", false).toBool();
}

void CreatePrivateSettingsFile(const QString& file) {
    // CreateNew never follows a link and leaves a file that is there as it is.
    if (std::FILE* made = platform::OpenFile(QFile::encodeName(file).toStdString(), platform::FileOpenMode::CreateNew,
                                             false, nullptr, true))
        std::fclose(made);
}

bool SetTrayEnabled(bool on) {
    // Must come before QSettings writes, as only a file already there passes on its private mode.
    CreatePrivateSettingsFile(ProgramSettingsFile());
    QSettings stored(ProgramSettingsFile(), QSettings::IniFormat);
    stored.setValue("desktop/tray", on);
    // Writes now; otherwise status() would be asked before the file had been written.
    stored.sync();
    return stored.status() == QSettings::NoError;
}

QString AutostartFile() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset variable gives an empty string, which is not absolute, so it takes the default too.
    if (!QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
    return config + "/autostart/pendra.desktop";
}

bool AutostartEnabled() { return QFileInfo::exists(AutostartFile()); }

QString ExecArgument(const QString& program) {
    QString quoted = "\"";
    for (const QChar c : program) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return {};
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        // A single % starts a field code in an Exec key: /opt/50%/pendra becomes
        // "/opt/50%%/pendra".
        if (c == '%') quoted += '%';
    }
    return quoted + "\"";
}

bool SetAutostart(bool on, QString* why, const QString& program) {
    const QString file = AutostartFile();
    if (!on) {
        // An entry that is already absent counts as removed.
        if (!QFileInfo::exists(file) || QFile::remove(file)) return true;
        if (why) *why = QCoreApplication::translate("desktop", "%1 could not be removed.").arg(file);
        return false;
    }
    const QString exec = ExecArgument(program.isEmpty() ? QCoreApplication::applicationFilePath() : program);
    // Checked before the folder is made, so a refused path leaves nothing on disk.
    if (exec.isEmpty()) {
        if (why) *why = QCoreApplication::translate("desktop", "Pendra's path cannot be started from an autostart entry.");
        return false;
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        if (why) *why = QCoreApplication::translate("desktop", "%1 could not be made.").arg(QFileInfo(file).absolutePath());
        return false;
    }
    QSaveFile out(file);
    const QByteArray text = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Pendra\n"
                            "Comment=Synchronises VEL barcode collectors\n"
                            "Exec=" + exec.toUtf8() + "\n"
                            "Icon=pendra\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n";
    // QSaveFile replaces the entry only in commit(); a failed open or short write leaves the
    // previous one in place.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        if (why) *why = QCoreApplication::translate("desktop", "%1 could not be written.").arg(file);
        return false;
    }
    return true;
}

}  // namespace desktop
