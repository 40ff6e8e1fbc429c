// The receive thread's wait on Windows: the synchronous serial reads that work everywhere
// (Wine's pty-backed ports included) cannot be waited on together, so the receive thread
// reads each port in turn with its 10 ms limit.
#include "device/Serial.h"

bool CSerial::WaitForInput(const int32_t*, int, bool*, int) { return false; }

void CSerial::WakeInputWait() {}

int CSerial::ReadWaiting(int32_t handle, uint8_t* buffer, int count) { return Read(handle, buffer, count); }
