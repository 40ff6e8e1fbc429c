// The Linux program behind each application destination, named for the user: the captions
// "Excel" and "Notepad" stay, and a tooltip tells which program they stand for here.
#pragma once

#include <QString>

#include "output/DesktopAutomation.h"
#include "output/QVApp.h"

// The name of the program the destination would use: the window-title text of its first
// installed program (of the first program when none is installed), without the " - " that
// joins it to a document's name in the title.
inline QString DestinationProgramName(const AppDestination& destination, IDesktopAutomation& desktop) {
    size_t chosen = 0;
    for (size_t i = 0; i < destination.programs.size(); ++i) {
        if (desktop.ProgramInstalled(destination.programs[i])) {
            chosen = i;
            break;
        }
    }
    if (chosen >= destination.titles.size()) return QString();
    QString name = QString::fromUtf8(destination.titles[chosen]).trimmed();
    if (name.startsWith("- ")) name = name.mid(2).trimmed();
    return name;
}

// "Excel: LibreOffice Calc", "Notepad: Mousepad".
inline QString DestinationToolTip(const QString& caption, const AppDestination& destination,
                                  IDesktopAutomation& desktop) {
    const QString name = DestinationProgramName(destination, desktop);
    return name.isEmpty() ? caption : caption + ": " + name;
}
