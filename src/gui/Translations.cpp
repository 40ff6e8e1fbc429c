/*
 * Tries the folders in turn with a fresh translator and keeps the first that loads and installs.
 */
#include "gui/Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTranslator>

namespace translations {

QStringList DefaultFolders() {
    const QString program = QCoreApplication::applicationDirPath();
    // A program in /usr/bin gives /usr/share/pendra/translations, then /usr/bin/translations.
    return {QDir::cleanPath(program + "/../share/pendra/translations"), program + "/translations"};
}

bool Install(QCoreApplication& application, const QStringList& folders) {
    for (const QString& folder : folders) {
        auto* translator = new QTranslator(&application);
        if (translator->load(QLocale::system(), "pendra", "_", folder) && QCoreApplication::installTranslator(translator))
            return true;
        // The application is its parent and would otherwise keep a failed one until it ends.
        delete translator;
    }
    return false;
}

}  // namespace translations
