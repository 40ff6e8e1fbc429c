// The device list: one row per connected collector, in connection order, with five text
// cells (Port, VEL, Status, Destination, Type) and a selected flag. Thread-safe: every
// operation is one step under the list's lock; a sequence of them is not protected against
// rows added or removed in between.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum DeviceColumn { kColumnPort = 0, kColumnVel = 1, kColumnStatus = 2, kColumnDestination = 3, kColumnType = 4 };
inline constexpr int kColumnCount = 5;

// The device list's columns as both windows show them: the title, the least width in
// pixels, and the widest text the column shows in normal use (a window that fits its
// columns to their texts shows it whole).
struct DeviceColumnLayout {
    const char* title;
    int leastWidth;
    const char* widest;
};
inline constexpr DeviceColumnLayout kDeviceColumns[kColumnCount] = {{"Port", 50, "COM255"},
                                                                    {"VEL", 120, "VEL-Tamo[000000]"},
                                                                    {"Status", 80, "Synchronizing"},
                                                                    {"Destination", 80, "NotePad"},
                                                                    {"Type", 50, "USB"}};

class DeviceListModel {
public:
    using Cells = std::array<std::string, kColumnCount>;
    struct Row {
        Cells cells;
        bool selected = false;
    };

    // Appends a row; returns its index.
    int AppendRow(const Cells& cells);
    // Removes a row (the rows behind move up); false when there is no such row.
    bool RemoveRow(int row);
    // Writes one cell; false when there is no such row.
    bool SetCell(int row, int column, const std::string& text);
    std::string Cell(int row, int column) const;
    // The first row whose Port cell is exactly `portText`, or -1.
    int FindByPortText(const std::string& portText) const;
    int Count() const;
    bool Selected(int row) const;
    void SetSelected(int row, bool selected);
    void SetSelection(const std::vector<int>& rows);
    std::vector<Row> Rows() const;

    // Called after every change, outside the lock.
    void SetChangedCallback(std::function<void()> callback);

private:
    void Changed();

    /// Guards rows_ and onChanged_.
    mutable std::mutex lock_;
    std::vector<Row> rows_;
    std::function<void()> onChanged_;
};
