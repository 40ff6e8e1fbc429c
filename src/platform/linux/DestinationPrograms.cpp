// The programs behind the application destinations on Linux.
#include "output/QVApp.h"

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
