// Puts a simulated collector on a pseudo-terminal: the program under test opens the slave
// device like any serial port, and a pump thread carries bytes between the master side and
// the collector.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "SimulatedCollector.h"

namespace velsim {

class PtyLink {
public:
    // Creates the pseudo-terminal (slave in raw mode at once) and starts pumping. On
    // failure SlavePath() is empty and Error() says why. Each byte of the collector's
    // output is written when it is due, a byte at a time; with a `batch` time the bytes
    // that have fallen due are written together at most that often (as a USB serial
    // adapter passes bytes on in packets), so a paced collector wakes far less often.
    explicit PtyLink(SimulatedCollector& collector, std::chrono::microseconds batch = {});
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    const std::string& Error() const { return error_; }
    // Closes the master side: the line drops as when a USB collector is pulled out.
    void Close();
    // True once the collector dropped the line by itself (a hang-up fault).
    bool HungUp() const { return hungUp_; }
    // The pump thread, for measurements (its CPU time while it paces a reply).
    std::thread::native_handle_type PumpHandle() { return pump_.native_handle(); }

private:
    void Pump();

    SimulatedCollector& collector_;
    const std::chrono::microseconds batch_;
    int master_ = -1;
    int slaveKeeper_ = -1;  // keeps the slave side open so the master never sees a hang-up
    std::string slavePath_;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hungUp_{false};
    std::thread pump_;
};

// This simulator's line in a ports.map file ("COM<n> <slave path> [name]"): added by Add,
// removed again by Remove or the destructor, so no line is left naming a pseudo-terminal
// whose number another program may get next. Every other line and comment stays as it
// is. Each change rewrites the file whole under an exclusive flock() of it, checking that
// the locked file is still the one the path names, and renames a temporary file over it;
// Pendra changes the file the same way, so simulators and Pendra never undo each other's
// lines.
class PortMapLine {
public:
    PortMapLine() = default;
    ~PortMapLine() { Remove(); }
    PortMapLine(const PortMapLine&) = delete;
    PortMapLine& operator=(const PortMapLine&) = delete;

    // Appends `line` (without a line end) to the file, creating it when needed; false
    // with Error() set when the file cannot be changed.
    bool Add(const std::string& mapFile, const std::string& line);
    // Removes the line added, if it is still there (the first line equal to it).
    void Remove();
    const std::string& Error() const { return error_; }

private:
    std::string file_, line_;
    bool separated_ = false;  // a line end was added before the line
    std::string error_;
};

}  // namespace velsim
