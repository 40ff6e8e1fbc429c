// The window's texts in the desktop's language: Pendra's own translation (pendra_<lang>.qm)
// for the languages the desktop asks for (QLocale::system(): LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG), English where there is none. The system's fixed texts (buttons, columns, the log and
// its boxes) have no translation and stay as they are.
#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

namespace translations {

// Where the translations are looked for: beside an installed program
// (<prefix>/share/pendra/translations), then in its build folder (translations/).
QStringList DefaultFolders();
// Installs the translation for `locale` (the desktop's by default) from the first folder
// that has one; true when one was installed. The translator lives as long as the application.
bool Install(QCoreApplication& application, const QStringList& folders = DefaultFolders());

}  // namespace translations
