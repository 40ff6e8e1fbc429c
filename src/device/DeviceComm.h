// CDeviceComm: the one device object, g_device. It owns the serial transport shared by all
// ports and, once the first port is open, the receive thread.
#pragma once

#include "device/Serial.h"

class CComThread;
class IPushedBlockSink;

class CDeviceComm {
public:
    CDeviceComm();
    // Stops the receive thread (if any) and waits for it; closes no port.
    ~CDeviceComm();
    CDeviceComm(const CDeviceComm&) = delete;
    CDeviceComm& operator=(const CDeviceComm&) = delete;

    // The transport all ports go through: the platform's serial ports unless a test has
    // put its own in place (before the first port is opened).
    CSerial* transport;
    CComThread* receiveThread = nullptr;
    IPushedBlockSink* mainDlg = nullptr;

private:
    CSerial systemTransport_;
};

extern CDeviceComm g_device;
