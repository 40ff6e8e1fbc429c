#include <io.h>

#include <cstdio>

#include "platform/Console.h"

namespace platform {
bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
}  // namespace platform
