#include <unistd.h>

#include "platform/Console.h"

namespace platform {
bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
void MakeStandardOutputBinary() {}  // a byte is a byte
}  // namespace platform
