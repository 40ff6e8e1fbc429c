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

// --- downloads ---
// While a port has a spare buffer, a requested block (a record block or a burst) that
// completes is set aside for decoding and the port goes on storing into the spare, so a
// block that arrives meanwhile never overwrites the one being decoded.
struct CompletedBlock {
    std::shared_ptr<uint8_t[]> data;
    int32_t length = 0;
};
// Gives the port a spare buffer for the coming download; false when memory is short (the
// download then decodes from the live buffer).
bool ProvideSpareBuffer(int port);
// Hands a decoded block's buffer back as the port's spare.
void ReturnSpareBuffer(int port, std::shared_ptr<uint8_t[]> buffer);
// The block set aside by the last completed request (empty when none).
CompletedBlock TakeCompletedBlock(int port);
// Ends the download: the spare and any block set aside are let go.
void DropSpareBuffer(int port);
// Receive thread, under the port's I/O lock: a requested block of `length` bytes is
// complete.
void SetAsideCompletedBlock(int port, int32_t length);

// Keeps the port's current buffer alive for as long as the pin lives.
class BlockBufferPin {
public:
    explicit BlockBufferPin(int port);
    const uint8_t* data() const { return keep_.get(); }
    bool valid() const { return keep_ != nullptr; }

private:
    std::shared_ptr<uint8_t[]> keep_;
};
