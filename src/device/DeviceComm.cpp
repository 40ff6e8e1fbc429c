#include "device/DeviceComm.h"

#include "device/PortTables.h"

CDeviceComm g_device;

CDeviceComm::CDeviceComm() : transport(&systemTransport_) { g_commThreadRun = 0; }

CDeviceComm::~CDeviceComm() { g_commThreadRun = 0; }
