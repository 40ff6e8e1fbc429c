// Ownership of the ports' 4 MiB block buffers. g_dataBuf[n] points at port n's buffer
// while the port is connected. A buffer is released only when the receive thread cannot be
// storing into it, and its memory lives on while anything still decodes from it (a pin).
#pragma once

#include <cstdint>
#include <memory>

// Gives the port a buffer when it has none; false when the memory cannot be had.
bool AllocateBlockBuffer(int port);
// Takes the buffer away from the port (g_dataBuf becomes null); its memory is freed when
// the last pin on it goes.
void ReleaseBlockBuffer(int port);

// Keeps the port's current buffer alive for as long as the pin lives.
class BlockBufferPin {
public:
    explicit BlockBufferPin(int port);
    const uint8_t* data() const { return keep_.get(); }
    bool valid() const { return keep_ != nullptr; }

private:
    std::shared_ptr<uint8_t[]> keep_;
};
