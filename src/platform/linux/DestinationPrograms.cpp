// The programs behind the application destinations on Linux.
#include "output/QVApp.h"
#include "platform/linux/DesktopBackends.h"

const AppDestination& ExcelDestination() {
    static const AppDestination destination{"Excel", {"libreoffice --calc"}, {"LibreOffice Calc"}};
    return destination;
}

const AppDestination& NotepadDestination() {
    static const AppDestination destination{
        "NotePad",
        {"mousepad", "gedit", "gnome-text-editor", "kate", "kwrite", "xed", "pluma", "featherpad"},
        // The document window's title ("Untitled 1 - Mousepad"); some editors also keep a
        // hidden window titled with the bare program name, which must not be the one found.
        {" - Mousepad", " - gedit", "Text Editor", "Kate", "KWrite", " - xed", " - Pluma", "FeatherPad"}};
    return destination;
}

std::vector<std::string> WaylandAppIds(const std::string& command) {
    // Each editor's app id as its Debian 12 package sets it, and the older or shorter form.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"libreoffice --calc", {"libreoffice-calc"}},
        {"mousepad", {"mousepad", "org.xfce.mousepad"}},
        {"gedit", {"org.gnome.gedit", "gedit"}},
        {"gnome-text-editor", {"org.gnome.texteditor", "gnome-text-editor"}},
        {"kate", {"org.kde.kate", "kate"}},
        {"kwrite", {"org.kde.kwrite", "kwrite"}},
        {"xed", {"xed", "org.x.editor"}},
        {"pluma", {"pluma", "org.mate.pluma"}},
        {"featherpad", {"featherpad"}},
    };
    for (const auto& [program, ids] : table)
        if (program == command) return ids;
    return {};
}
