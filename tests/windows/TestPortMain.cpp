// pendra-test-port: registers and removes the test serial ports of the Wine prefix, and
// tells a window that a device arrived (Wine itself sends no device-change messages).
//   pendra-test-port add COM5 "QuorVex VEL USB (COM5)"
//   pendra-test-port remove COM5      (or remove without a name: every test port)
//   pendra-test-port arrival "Pendra V1.03"
//   pendra-test-port syscommand "Pendra V1.03" 32   (a system-menu entry chosen)
#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PortRegistry.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "add") == 0) {
        testports::Remove(argv[2]);
        if (testports::Add(argv[2], argv[3])) return 0;
        std::fprintf(stderr, "pendra-test-port: cannot register %s\n", argv[2]);
        return 1;
    }
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "remove") == 0) {
        std::printf("%d\n", testports::Remove(argc == 3 ? argv[2] : ""));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "arrival") == 0) {
        HWND window = ::FindWindowA(nullptr, argv[2]);
        DWORD_PTR result = 0;
        if (window && ::SendMessageTimeoutA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0, SMTO_BLOCK, 30000, &result))
            return 0;
        std::fprintf(stderr, "pendra-test-port: no window \"%s\" took the message\n", argv[2]);
        return 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "syscommand") == 0) {
        HWND window = ::FindWindowA(nullptr, argv[2]);
        if (window && ::PostMessageA(window, WM_SYSCOMMAND, static_cast<WPARAM>(std::strtoul(argv[3], nullptr, 0)), 0))
            return 0;
        std::fprintf(stderr, "pendra-test-port: no window \"%s\" took the command\n", argv[2]);
        return 1;
    }
    std::fprintf(stderr, "usage: pendra-test-port add COMn NAME | remove [COMn] | arrival TITLE | syscommand TITLE ID\n");
    return 64;
}
