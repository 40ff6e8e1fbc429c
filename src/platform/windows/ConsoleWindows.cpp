#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/Console.h"

namespace platform {
bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
void MakeStandardOutputBinary() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}
}  // namespace platform
