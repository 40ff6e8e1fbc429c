#include "gui/HistoryDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>

#include "archive/HistoryTexts.h"
#include "archive/SqliteRecordArchive.h"
#include "gui/DialogUnits.h"
#include "output/ReplacementFile.h"

std::function<std::optional<QString>(const QString&)> CHistoryDlg::saveHook;
std::function<void(const QString&)> CHistoryDlg::messageHook;

namespace {
// In dialog units: the size the dialog opens with and the least it can be made.
constexpr int kWidth = 460, kHeight = 220, kLeastWidth = 280, kLeastHeight = 140;
constexpr int kMargin = 7, kSpacing = 4, kButtonWidth = 70, kButtonHeight = 14;
// The widest the destination column opens with, so that the outcome stays in sight: a long
// path is cut in its middle (and shown whole as the cell's tooltip).
constexpr int kDestinationWidth = 120;

QString Utf8(const std::string& text) { return QString::fromUtf8(text.c_str()); }
}  // namespace

CHistoryDlg::CHistoryDlg(SqliteRecordArchive* archive, QWidget* parent)
    : QDialog(parent), archive_(archive) {
    setObjectName("historyDialog");
    setWindowTitle(tr("Download history"));
    const DialogUnits du(font());

    auto* filterLabel = new QLabel(tr("&Collector:"), this);
    filter_ = new QLineEdit(this);
    filter_->setObjectName("historyFilter");
    filter_->setPlaceholderText(tr("part of a collector's name"));
    filter_->setClearButtonEnabled(true);
    filterLabel->setBuddy(filter_);

    list_ = new QTableWidget(0, kColumns, this);
    list_->setObjectName("historyList");
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setTabKeyNavigation(false);
    list_->setWordWrap(false);
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->verticalHeader()->hide();
    list_->setShowGrid(false);
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->horizontalHeader()->setSectionsClickable(false);  // the archive's order, newest first
    for (int c = 0; c < kColumns; ++c)
        list_->setHorizontalHeaderItem(c, new QTableWidgetItem(kHistoryTitles[c]));

    save_ = new QPushButton(tr("&Save lines as..."), this);
    save_->setObjectName("historySave");
    auto* close = new QPushButton(tr("Close"), this);
    close->setObjectName("historyClose");
    // No default button: Enter in the filter box must not close the dialog or write a file.
    for (QPushButton* button : {save_, close}) {
        button->setAutoDefault(false);
        button->setMinimumSize(du.Size(kButtonWidth, kButtonHeight));
    }

    auto* filterRow = new QHBoxLayout;
    filterRow->setSpacing(du.X(kSpacing));
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(filter_, 1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(du.X(kSpacing));
    buttonRow->addWidget(save_);
    buttonRow->addStretch(1);
    buttonRow->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(du.X(kMargin), du.Y(kMargin), du.X(kMargin), du.Y(kMargin));
    layout->setSpacing(du.Y(kSpacing));
    layout->addLayout(filterRow);
    layout->addWidget(list_, 1);
    layout->addLayout(buttonRow);

    setMinimumSize(du.Size(kLeastWidth, kLeastHeight));
    resize(du.Size(kWidth, kHeight));

    connect(filter_, &QLineEdit::textChanged, this, [this] { Reload(); });
    connect(list_, &QTableWidget::itemSelectionChanged, this, &CHistoryDlg::SelectionChanged);
    connect(save_, &QPushButton::clicked, this, [this] { OnSaveLines(); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    Reload();
    if (list_->rowCount() > 0) list_->selectRow(0);
    SelectionChanged();
}

int64_t CHistoryDlg::DownloadId(int row) const {
    return row >= 0 && row < static_cast<int>(ids_.size()) ? ids_[row] : 0;
}

bool CHistoryDlg::Reload() {
    const int64_t selected = DownloadId(list_->currentRow());
    DownloadFilter filter;
    filter.collector = filter_->text().trimmed().toUtf8().toStdString();
    std::vector<StoredDownload> downloads;
    const bool read = archive_ && archive_->ListDownloads(filter, &downloads);
    if (!read) downloads.clear();

    list_->blockSignals(true);
    list_->clearSelection();
    list_->setRowCount(static_cast<int>(downloads.size()));
    ids_.clear();
    int selectedRow = -1;
    for (int r = 0; r < static_cast<int>(downloads.size()); ++r) {
        const StoredDownload& s = downloads[r];
        ids_.push_back(s.id);
        if (s.id == selected) selectedRow = r;
        const std::array<std::string, kColumns> cells = HistoryRow(s);
        for (int c = 0; c < kColumns; ++c) {
            auto* item = new QTableWidgetItem(Utf8(cells[c]));
            if (c == kRecords || c == kRepeats)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (c == kCollector) item->setToolTip(Utf8(HistoryIdentity(s)));
            if (c == kDestination) item->setToolTip(Utf8(cells[c]));
            list_->setItem(r, c, item);
        }
    }
    if (selectedRow >= 0)
        list_->selectRow(selectedRow);
    else
        list_->setCurrentCell(-1, -1);
    list_->blockSignals(false);
    // Every column but the last as wide as its texts; the last fills the rest.
    for (int c = 0; c + 1 < kColumns; ++c) list_->resizeColumnToContents(c);
    const int destinationWidth = DialogUnits(font()).X(kDestinationWidth);
    if (list_->columnWidth(kDestination) > destinationWidth)
        list_->setColumnWidth(kDestination, destinationWidth);
    SelectionChanged();

    if (!read) Warn(archive_ ? Utf8(ArchiveErrorSentence(*archive_)) : tr("There is no download archive."));
    return read;
}

void CHistoryDlg::SelectionChanged() {
    save_->setEnabled(!list_->selectedItems().isEmpty());
}

bool CHistoryDlg::OnSaveLines() {
    const QList<QTableWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty() || !archive_) return false;
    const int64_t id = DownloadId(selected.first()->row());
    StoredDownload download;
    switch (archive_->FindDownload(id, &download)) {
        case ArchiveLookup::Found:
            break;
        case ArchiveLookup::Missing:
            Warn(tr("The download archive no longer holds this download (%1).").arg(id));
            Reload();
            return false;
        case ArchiveLookup::Failed:
            Warn(Utf8(ArchiveErrorSentence(*archive_)));
            return false;
    }
    const QString suggested = QDir::home().filePath(Utf8(SuggestedLinesFileName(download)));
    std::optional<QString> chosen;
    if (saveHook) {
        chosen = saveHook(suggested);
    } else {
        // Save style: the file may be new; an existing one is replaced only after asking.
        QFileDialog dialog(this, tr("Save lines as"), suggested, tr("Text files (*.txt);;All files (*)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    if (!chosen || chosen->isEmpty()) return false;

    std::string lines;
    if (!archive_->ReadLines(id, &lines)) {
        Warn(Utf8(ArchiveErrorSentence(*archive_)));
        return false;
    }
    // Written whole or not at all: a failed write leaves an existing file as it was, and a
    // link at the name is replaced, never followed.
    std::string why;
    if (!WriteReplacementFile(QFile::encodeName(*chosen).toStdString(), lines.data(), lines.size(), &why)) {
        Warn(tr("Cannot write %1: %2.").arg(QDir::toNativeSeparators(*chosen), QString::fromLocal8Bit(why)));
        return false;
    }
    return true;
}

void CHistoryDlg::Warn(const QString& text) {
    if (messageHook) {
        messageHook(text);
        return;
    }
    QMessageBox::warning(this, "Pendra", text);
}
