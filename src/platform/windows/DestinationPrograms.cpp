// The programs behind the application destinations on Windows: Excel and Notepad, started
// through the shell by name and found by the titles of their document windows.
#include "output/QVApp.h"

const AppDestination& ExcelDestination() {
    static const AppDestination destination{"Excel", {"excel"}, {"Excel"}};
    return destination;
}

const AppDestination& NotepadDestination() {
    static const AppDestination destination{"NotePad", {"notepad"}, {" - Notepad"}};
    return destination;
}
