/*
 * Keeps the device rows behind one mutex and hands out copies or indexes, so callers hold no
 * reference into the vector. Appending or removing a row or writing a cell finishes under the lock
 * and then runs the change callback; selection changes run none. Removing a row shifts the later
 * ones, so an index kept across calls may name another row.
 */
#include "app/DeviceList.h"

int DeviceListModel::AppendRow(const Cells& cells) {
    int index;
    {
        std::lock_guard guard(lock_);
        rows_.push_back({cells, false});
        // Taken before the lock is released, since another thread's append or removal could change
        // the size; the first row gets 0.
        index = static_cast<int>(rows_.size()) - 1;
    }
    Changed();
    return index;
}

bool DeviceListModel::RemoveRow(int row) {
    {
        std::lock_guard guard(lock_);
        if (row < 0 || row >= static_cast<int>(rows_.size())) return false;
        rows_.erase(rows_.begin() + row);
    }
    Changed();
    return true;
}

bool DeviceListModel::SetCell(int row, int column, const std::string& text) {
    {
        std::lock_guard guard(lock_);
        if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= kColumnCount) return false;
        rows_[static_cast<size_t>(row)].cells[static_cast<size_t>(column)] = text;
    }
    Changed();
    return true;
}

std::string DeviceListModel::Cell(int row, int column) const {
    std::lock_guard guard(lock_);
    // An empty result means either a bad index or an empty cell.
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= kColumnCount) return {};
    return rows_[static_cast<size_t>(row)].cells[static_cast<size_t>(column)];
}

int DeviceListModel::FindByPortText(const std::string& portText) const {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].cells[kColumnPort] == portText) return static_cast<int>(i);
    return -1;
}

int DeviceListModel::Count() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(rows_.size());
}

bool DeviceListModel::Selected(int row) const {
    std::lock_guard guard(lock_);
    return row >= 0 && row < static_cast<int>(rows_.size()) && rows_[static_cast<size_t>(row)].selected;
}

void DeviceListModel::SetSelected(int row, bool selected) {
    std::lock_guard guard(lock_);
    if (row >= 0 && row < static_cast<int>(rows_.size())) rows_[static_cast<size_t>(row)].selected = selected;
}

void DeviceListModel::SetSelection(const std::vector<int>& rows) {
    std::lock_guard guard(lock_);
    // Clearing first makes the list replace the old selection: with three rows, {1, 1, 9} leaves
    // only row 1 selected.
    for (auto& r : rows_) r.selected = false;
    for (int row : rows)
        if (row >= 0 && row < static_cast<int>(rows_.size())) rows_[static_cast<size_t>(row)].selected = true;
}

std::vector<DeviceListModel::Row> DeviceListModel::Rows() const {
    std::lock_guard guard(lock_);
    return rows_;
}

void DeviceListModel::SetChangedCallback(std::function<void()> callback) {
    std::lock_guard guard(lock_);
    onChanged_ = std::move(callback);
}

void DeviceListModel::Changed() {
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        // Copied so the call below runs unlocked: std::mutex is not recursive, and a callback
        // reading the list would deadlock.
        callback = onChanged_;
    }
    if (callback) callback();
}
