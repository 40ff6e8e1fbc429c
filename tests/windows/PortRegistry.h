// Serial ports registered for a test in the Ports setup class, as a driver's installation
// would leave them: a root-enumerated device with a friendly name and "PortName" in its
// hardware key. Only devices made here (instance ids under ROOT\PENDRA_TEST_PORT) are ever
// removed.
#pragma once

#include <string>

namespace testports {
// Registers a present device; false when any step failed.
bool Add(const std::string& portName, const std::string& friendlyName);
// Removes the test devices with that port name (every test device for ""); how many.
int Remove(const std::string& portName);
}  // namespace testports
