// What the receive thread tells the main dialog: a pushed block of a port is complete.
#pragma once

class IPushedBlockSink {
public:
    // Runs on the receive thread, to its end, before the next byte of any port is read;
    // it must send no command and wait for no reply.
    virtual void OnPushedBlock(int port) = 0;

protected:
    ~IPushedBlockSink() = default;
};
