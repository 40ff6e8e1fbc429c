// CHistoryDlg: "Download history", the downloads of the archive newest first, narrowed by
// a collector text, with the lines of one download saved again to a file.
//
// The archive is read on the GUI thread, when the dialog opens and when the filter
// changes: each is a user's explicit action, and the wait is at most one commit of a
// synchronisation (the archive's lock) or the disk. Nothing here cleans up the archive.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "archive/HistoryTexts.h"

class QLineEdit;
class QPushButton;
class QTableWidget;
class SqliteRecordArchive;

class CHistoryDlg : public QDialog {
    Q_OBJECT

  public:
    enum Column {
        kTime = kHistoryTime,
        kCollector = kHistoryCollector,
        kRecords = kHistoryRecords,
        kRepeats = kHistoryRepeats,
        kDestination = kHistoryDestination,
        kOutcome = kHistoryOutcome,
        kColumns = kHistoryColumns
    };

    // `archive` outlives the dialog. The list is read at once.
    explicit CHistoryDlg(SqliteRecordArchive* archive, QWidget* parent = nullptr);

    // Test hooks: the file the user names in "Save lines as..." (nothing: cancelled), and
    // the error messages shown.
    static std::function<std::optional<QString>(const QString& suggested)> saveHook;
    static std::function<void(const QString&)> messageHook;

    QTableWidget* downloadList() const { return list_; }
    QLineEdit* filterEdit() const { return filter_; }
    // The archive's id of the download shown in `row`.
    int64_t DownloadId(int row) const;

    // Reads the downloads that match the filter again, keeping the selected one selected
    // when it is still listed. False (and a message) when the archive cannot be read.
    bool Reload();
    // Writes the selected download's lines, byte for byte as delivered, to a file the
    // user names. False when nothing was written (none selected, cancelled, an error).
    bool OnSaveLines();

  private:
    void SelectionChanged();
    void Warn(const QString& text);

    SqliteRecordArchive* archive_;
    QLineEdit* filter_ = nullptr;
    QTableWidget* list_ = nullptr;
    QPushButton* save_ = nullptr;
    std::vector<int64_t> ids_;  // per row
};
