#include "sync/QVUtil.h"

#include "device/DeviceComm.h"

std::array<uint8_t, 6> CQVUtil::ClockBytes(const LocalDateTime& t) {
    return {static_cast<uint8_t>(t.year - 2000), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
            static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second)};
}

bool CQVUtil::SetDeviceClock(int port) {
    const auto bytes = ClockBytes(CurrentLocalTime());
    return g_device.SetClock(port, bytes.data());
}
