// Puts a simulated collector on a pseudo-terminal: the program under test opens the slave
// device like any serial port, and a pump thread carries bytes between the master side and
// the collector.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "SimulatedCollector.h"

namespace velsim {

class PtyLink {
public:
    // Creates the pseudo-terminal (slave in raw mode at once) and starts pumping. On
    // failure SlavePath() is empty and Error() says why.
    explicit PtyLink(SimulatedCollector& collector);
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    const std::string& Error() const { return error_; }
    // Closes the master side: the line drops as when a USB collector is pulled out.
    void Close();
    // True once the collector dropped the line by itself (a hang-up fault).
    bool HungUp() const { return hungUp_; }

private:
    void Pump();

    SimulatedCollector& collector_;
    int master_ = -1;
    int slaveKeeper_ = -1;  // keeps the slave side open so the master never sees a hang-up
    std::string slavePath_;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hungUp_{false};
    std::thread pump_;
};

}  // namespace velsim
