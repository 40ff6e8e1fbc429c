// Stands in for a program that Pendra starts: writes the environment it was given, one
// NAME=value a line, to the file named by PENDRA_TEST_ENV_OUT (whole, through a rename).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
    const char* out = std::getenv("PENDRA_TEST_ENV_OUT");
    if (!out || !*out) return 2;
    const std::string part = std::string(out) + ".part";
    std::FILE* file = std::fopen(part.c_str(), "wb");
    if (!file) return 1;
    if (char* strings = ::GetEnvironmentStringsA()) {
        for (const char* entry = strings; *entry; entry += std::strlen(entry) + 1) std::fprintf(file, "%s\n", entry);
        ::FreeEnvironmentStringsA(strings);
    }
    if (std::fclose(file) != 0) return 1;
    return ::MoveFileExA(part.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
