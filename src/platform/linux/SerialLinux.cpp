// Placeholder replaced by the termios transport.
#include "device/Serial.h"

int CSerial::Close(int32_t handle) { return handle == -1 ? 1 : 0; }
int32_t CSerial::Open(int, int) { return lastHandle = -1; }
int CSerial::Purge(int32_t) { return 0; }
int CSerial::Write(int32_t, const uint8_t*, int) { return 0; }
int CSerial::Read(int32_t, uint8_t*, int) { return 0; }
