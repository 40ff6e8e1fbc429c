#include "gui/MainWindow.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStyle>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>

#include "app/PendraDlg.h"
#include "gui/AboutDialog.h"
#include "gui/DesktopSettings.h"
#include "gui/DestinationNames.h"
#include "gui/DialogUnits.h"
#if PENDRA_HAVE_ARCHIVE
#include "gui/HistoryDialog.h"
#endif
#include "gui/PendraSettingsDialog.h"
#include "gui/SettingsDialog.h"

// Resources compiled into a static library must be registered by hand (outside any
// namespace).
static void InitResources() { Q_INIT_RESOURCE(pendra); }

namespace {
// Template 102, in dialog units.
constexpr int kWindowWidth = 530, kWindowHeight = 242;
constexpr int kListX = 8, kListWidth = 257, kLogX = 272, kLogWidth = 248, kPaneY = 7, kPaneHeight = 206;
constexpr int kButtonY = 217, kButtonHeight = 18;
constexpr int kLeastPaneHeight = 40;  // the panes give up height down to this
constexpr int kLeastButtonGap = 2;    // the buttons move together down to this gap

// The pane edge a button keeps its distance to when the window grows.
enum class Anchor { ListLeft, LogLeft, LogRight };

struct ButtonLayout {
    const char* name;
    const char* text;
    int x, width;
    Anchor anchor;
};
// In tab order.
const ButtonLayout kButtons[] = {
    {"syncSelected", "Synchronize selected", 7, 78, Anchor::ListLeft},
    {"syncAll", "Synchronize all", 99, 78, Anchor::ListLeft},
    {"settingAll", "Setting all", 190, 76, Anchor::ListLeft},
    {"clearLog", "Clear log", 442, 78, Anchor::LogRight},
    {"refresh", "Refresh connection", 271, 78, Anchor::LogLeft},
    {"programSettings", "Pendra Settings", 356, 78, Anchor::LogLeft},
};
constexpr int kButtonCount = static_cast<int>(std::size(kButtons));

// The buttons from left to right, as indexes into kButtons.
std::array<int, kButtonCount> ButtonsLeftToRight() {
    std::array<int, kButtonCount> order{};
    for (int i = 0; i < kButtonCount; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](int a, int b) { return kButtons[a].x < kButtons[b].x; });
    return order;
}

// Cuts `cut` pixels off a row of segments, each in proportion to what it can give up, and
// returns the new lengths. Rounding is done on the running sums, so the row ends exactly
// `cut` pixels earlier.
std::vector<int> CutRow(const std::vector<int>& lengths, const std::vector<int>& giving, int cut) {
    long long total = 0;
    for (int g : giving) total += g;
    std::vector<int> result(lengths.size());
    long long natural = 0, given = 0, previousEdge = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        natural += lengths[k];
        given += giving[k];
        const long long edge = natural - (total > 0 ? cut * given / total : 0);
        result[k] = static_cast<int>(edge - previousEdge);
        previousEdge = edge;
    }
    return result;
}

QString LogDisplayText(const std::string& text) {
    QString shown = QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
    shown.replace("\r\n", "\n");
    return shown;
}

bool IsEnterKey(const QKeyEvent* key) { return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter; }
}  // namespace

MainWindow::MainWindow(QWidget* parent) : QDialog(parent) {
    InitResources();
    setObjectName("mainWindow");
    setWindowTitle("Pendra V1.03");
    // Every size drawn from the program's icon, so the window manager and the task bar
    // pick the one they show without scaling.
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/pendra-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    BuildLayout();
    auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, &MainWindow::ShowAbout);
}

MainWindow::~MainWindow() { closing_ = true; }

void MainWindow::BuildLayout() {
    const DialogUnits du(font());

    list_ = new QTableWidget(0, kColumnCount, this);
    list_->setObjectName("deviceList");
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab and Shift+Tab leave the list, as they leave a list view of a dialog; the arrow
    // keys move the selection.
    list_->setTabKeyNavigation(false);
    list_->verticalHeader()->hide();
    list_->setShowGrid(false);
    list_->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c < kColumnCount; ++c) {
        auto* header = new QTableWidgetItem(kDeviceColumns[c].title);
        header->setTextAlignment(Qt::AlignCenter);
        list_->setHorizontalHeaderItem(c, header);
        list_->setColumnWidth(c, kDeviceColumns[c].leastWidth);
    }
    FitColumns();
    // A column the user drags to a width keeps it as its least from then on.
    connect(list_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int width) {
        if (fittingColumns_ || column < 0 || column + 1 >= kColumnCount) return;
        userWidths_[static_cast<size_t>(column)] = width;
    });
    connect(list_, &QTableWidget::itemSelectionChanged, this, &MainWindow::SelectionChanged);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
        if (dialog_) dialog_->OnDeviceDoubleClick();
    });

    log_ = new QPlainTextEdit(this);
    log_->setObjectName("logPane");
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setTabChangesFocus(true);  // as in a dialog: Tab moves on to the buttons
    // The program's own lines are no edit of the user's: nothing can undo them.
    log_->setUndoRedoEnabled(false);
    log_->installEventFilter(this);

    QWidget* previous = log_;
    setTabOrder(list_, log_);
    for (const auto& entry : kButtons) {
        auto* button = new QPushButton(entry.text, this);
        button->setObjectName(entry.name);
        button->setAutoDefault(false);  // none is a default button: Enter closes the window
        button->setDefault(false);
        setTabOrder(previous, button);
        previous = button;
        buttons_.push_back(button);
        const std::string name = entry.name;
        connect(button, &QPushButton::clicked, this, [this, name] {
            if (!dialog_) return;
            if (name == "syncSelected") dialog_->OnSyncSelected();
            else if (name == "syncAll") dialog_->OnSyncAll();
            else if (name == "settingAll") dialog_->OnSettingAll();
            else if (name == "clearLog") dialog_->OnClearLog();
            else if (name == "refresh") RefreshConnection();
            else if (name == "programSettings") dialog_->OnProgramSettings();
        });
    }

    // The template's size to start with; smaller down to where the buttons' texts still
    // show whole and the panes keep some height.
    const int spareWidth = du.X(kWindowWidth) - MinimumRowWidth();
    setMinimumSize(du.X(kWindowWidth) - std::max(0, spareWidth),
                   du.Y(kWindowHeight) - (du.Y(kPaneHeight) - du.Y(kLeastPaneHeight)));
    resize(du.Size(kWindowWidth, kWindowHeight));
    LayOutChildren();
}

// The narrowest the window can be with every button as wide as its text needs and the
// gaps between them at their least.
int MainWindow::MinimumRowWidth() const {
    const DialogUnits du(font());
    const auto order = ButtonsLeftToRight();
    int least = du.X(kButtons[order.front()].x) + (du.X(kWindowWidth) - du.X(kLogX + kLogWidth));
    for (int k = 0; k < kButtonCount; ++k) {
        const ButtonLayout& b = kButtons[order[k]];
        least += std::min(du.X(b.width), buttons_[order[k]]->sizeHint().width());
        if (k + 1 < kButtonCount) {
            const int gap = du.X(kButtons[order[k + 1]].x) - (du.X(b.x) + du.X(b.width));
            least += std::min(gap, du.X(kLeastButtonGap));
        }
    }
    return least;
}

void MainWindow::LayOutChildren() {
    if (!list_ || !log_ || buttons_.size() != static_cast<size_t>(kButtonCount)) return;
    const DialogUnits du(font());
    const int extraWidth = width() - du.X(kWindowWidth);
    const int extraHeight = height() - du.Y(kWindowHeight);
    // The list and the log share what the window has more or less than the template.
    const int listShare = extraWidth / 2;
    const int paneHeight = std::max(1, du.Y(kPaneHeight) + extraHeight);
    list_->setGeometry(du.X(kListX), du.Y(kPaneY), std::max(1, du.X(kListWidth) + listShare), paneHeight);
    log_->setGeometry(du.X(kLogX) + listShare, du.Y(kPaneY),
                      std::max(1, du.X(kLogWidth) + extraWidth - listShare), paneHeight);

    const int y = du.Y(kButtonY) + extraHeight;
    const int h = du.Y(kButtonHeight);
    if (extraWidth >= 0) {
        // Wider: each button keeps its distance to the edge of the pane it stands under.
        for (int i = 0; i < kButtonCount; ++i) {
            const ButtonLayout& b = kButtons[i];
            const int shift = b.anchor == Anchor::ListLeft ? 0 : b.anchor == Anchor::LogLeft ? listShare : extraWidth;
            buttons_[i]->setGeometry(du.X(b.x) + shift, y, du.X(b.width), h);
        }
        return;
    }
    // Narrower: the row, buttons and gaps in turn, gives up what each can spare (a button
    // down to the width its text needs, a gap down to its least); past that, everything
    // in proportion to its length.
    const auto order = ButtonsLeftToRight();
    std::vector<int> lengths, spare;
    for (int k = 0; k < kButtonCount; ++k) {
        const ButtonLayout& b = kButtons[order[k]];
        const int width = du.X(b.width);
        lengths.push_back(width);
        spare.push_back(std::max(0, width - std::min(width, buttons_[order[k]]->sizeHint().width())));
        if (k + 1 < kButtonCount) {
            const int gap = du.X(kButtons[order[k + 1]].x) - (du.X(b.x) + width);
            lengths.push_back(gap);
            spare.push_back(std::max(0, gap - std::min(gap, du.X(kLeastButtonGap))));
        }
    }
    int cut = -extraWidth;
    int spareTotal = 0;
    for (int s : spare) spareTotal += s;
    std::vector<int> placed = CutRow(lengths, spare, std::min(cut, spareTotal));
    if (cut > spareTotal) {
        int rowTotal = 0;
        for (int l : placed) rowTotal += l;
        placed = CutRow(placed, placed, std::min(cut - spareTotal, std::max(0, rowTotal - 1)));
    }
    int x = du.X(kButtons[order.front()].x);
    for (size_t k = 0; k < placed.size(); ++k) {
        if (k % 2 == 0) buttons_[order[k / 2]]->setGeometry(x, y, std::max(1, placed[k]), h);
        x += placed[k];
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayOutChildren();
    if (fitPending_ && windowHandle() && !windowHandle()->frameMargins().isNull()) FitToScreen();
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    if (fitPending_ && windowHandle() && !windowHandle()->frameMargins().isNull()) FitToScreen();
}

void MainWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous() && !fitPending_) {
        fitPending_ = true;
        // Without a window manager no frame ever comes; with one, the frame shows up as
        // a move or resize soon after mapping, and the fit is done again with it.
        FitToScreen();
    }
}

void MainWindow::FitToScreen() {
    QScreen* screen = this->screen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    if (!frame.isNull()) fitPending_ = false;
    const QSize inside(room.width() - frame.left() - frame.right(), room.height() - frame.top() - frame.bottom());
    if (inside.width() <= 0 || inside.height() <= 0) return;
    setMinimumSize(minimumSize().boundedTo(inside));
    const QSize fitted = size().boundedTo(inside);
    if (fitted != size()) resize(fitted);
    // The frame's top left corner, moved so that the whole frame lies in the room.
    const QSize outer(fitted.width() + frame.left() + frame.right(), fitted.height() + frame.top() + frame.bottom());
    const QPoint at = pos();
    const int x = std::clamp(at.x(), room.left(), room.left() + room.width() - outer.width());
    const int y = std::clamp(at.y(), room.top(), room.top() + room.height() - outer.height());
    if (QPoint(x, y) != at) move(x, y);
}

void MainWindow::BringToFront() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::SetDialog(CPendraDlg* dialog) {
    dialog_ = dialog;
    if (!dialog_) return;
    IDesktopAutomation& desktop = dialog_->app.automation();
    excelTip_ = DestinationToolTip("Excel", ExcelDestination(), desktop);
    notepadTip_ = DestinationToolTip("Notepad", NotepadDestination(), desktop);
    list_->horizontalHeaderItem(kColumnDestination)->setToolTip(excelTip_ + "\n" + notepadTip_);
}

void MainWindow::BeginClosing() { closing_ = true; }

// ---------------------------------------------------------------- keys and menu

// A key arrives here when the control with the focus has not taken it.
void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    if (IsEnterKey(event)) {
        // A button with the focus is pressed by Enter; anywhere else (the device list
        // takes no Enter) Enter closes the window.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled()) {
            button->click();
            return;
        }
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Esc closes the program also while the caret is in the log pane; Enter there is the
    // editor's own (a new line).
    if (watched == log_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        close();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    // Window managers on Linux offer no per-program system menu: the About entry lives in
    // the window's context menu (and on F1), beside the download history.
    QMenu menu(this);
#if PENDRA_HAVE_ARCHIVE
    if (archive_) menu.addAction(tr("Download &history..."), this, &MainWindow::ShowHistory);
#endif
    menu.addSeparator();
    menu.addAction("&About Pendra...", this, &MainWindow::ShowAbout);
    menu.exec(event->globalPos());
}

void MainWindow::ShowAbout() {
    CAboutDlg about(this);
    about.exec();
}

void MainWindow::SetArchive(SqliteRecordArchive* archive) { archive_ = archive; }

void MainWindow::ShowHistory() {
#if PENDRA_HAVE_ARCHIVE
    if (!archive_) return;
    CHistoryDlg history(archive_, this);
    history.exec();
#endif
}

// ---------------------------------------------------------------- host

void MainWindow::PostToUi(std::function<void()> task) {
    QMetaObject::invokeMethod(this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

bool MainWindow::IsUiThread() const { return QThread::currentThread() == thread(); }

void MainWindow::SetTimer(int id, int ms) {
    if (closing_) return;
    PostToUi([this, id, ms] {
        QTimer*& timer = timers_[id];
        if (!timer) {
            timer = new QTimer(this);
            timer->setSingleShot(true);
            connect(timer, &QTimer::timeout, this, [this, id] {
                if (dialog_ && !closing_) dialog_->OnTimer(id);
            });
        }
        timer->start(ms < 0 ? 0 : ms);
    });
}

void MainWindow::KillTimer(int id) {
    auto stop = [this, id] {
        auto it = timers_.find(id);
        if (it != timers_.end() && it->second) it->second->stop();
    };
    if (IsUiThread()) stop();
    else PostToUi(stop);
}

MessageBoxAnswer MainWindow::AskOnUi(const std::string& text, const std::string& caption, MessageBoxKind kind) {
    if (messageBoxHook) return messageBoxHook(text, kind);
    const QString body = QString::fromLocal8Bit(text.c_str()).replace("\r\n", "\n");
    switch (kind) {
        case MessageBoxKind::CreateFolder:
            return QMessageBox::question(this, QString::fromLocal8Bit(caption.c_str()), body,
                                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes
                       ? MessageBoxAnswer::Yes
                       : MessageBoxAnswer::No;
        case MessageBoxKind::Error:
            QMessageBox::warning(this, QString::fromLocal8Bit(caption.c_str()), body);
            return MessageBoxAnswer::Ok;
        case MessageBoxKind::Finished:
        default:
            QMessageBox::information(this, QString::fromLocal8Bit(caption.c_str()), body);
            return MessageBoxAnswer::Ok;
    }
}

MessageBoxAnswer MainWindow::ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxKind kind) {
    const MessageBoxAnswer fallback = kind == MessageBoxKind::CreateFolder ? MessageBoxAnswer::No : MessageBoxAnswer::Ok;
    if (closing_) return fallback;
    if (IsUiThread()) return AskOnUi(text, caption, kind);
    auto answer = std::make_shared<std::promise<MessageBoxAnswer>>();
    auto future = answer->get_future();
    QPointer<MainWindow> self(this);
    PostToUi([self, answer, text, caption, kind, fallback] {
        answer->set_value(self && !self->closing_ ? self->AskOnUi(text, caption, kind) : fallback);
    });
    // Wait for the answer only, and give up when the window starts closing.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (closing_) return fallback;
    }
    return future.get();
}

void MainWindow::AppendLogText(const std::string& text) {
    {
        std::lock_guard guard(logLock_);
        pendingLog_.push_back({false, LogDisplayText(text)});
    }
    if (!IsUiThread()) {
        PostToUi([this] { FlushLog(); });
        return;
    }
    // A closing window (its display may be gone) is not drawn on any more.
    if (closing_) return;
    // On the GUI thread the text is shown at once, also when a long operation of the same
    // handler follows before the event loop runs again (painted now; no events are
    // processed here, so no other handler runs inside this one).
    FlushLog();
    if (log_->isVisible()) log_->viewport()->repaint();
}

void MainWindow::ClearLogText() {
    {
        std::lock_guard guard(logLock_);
        pendingLog_.push_back({true, QString()});
    }
    if (IsUiThread()) FlushLog();
    else PostToUi([this] { FlushLog(); });
}

void MainWindow::FlushLog() {
    std::vector<LogEntry> entries;
    {
        std::lock_guard guard(logLock_);
        entries.swap(pendingLog_);
    }
    if (entries.empty()) return;
    for (const LogEntry& entry : entries) {
        if (entry.clear) {
            log_->clear();
            continue;
        }
        // Costs what is appended, whatever the length of the log. The keyboard focus
        // stays where the user left it.
        QTextCursor cursor(log_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(entry.text);
    }
    log_->moveCursor(QTextCursor::End);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void MainWindow::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
void MainWindow::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

void MainWindow::RefreshConnection() {
    // The scan keeps the GUI thread for its whole length: the wait cursor and the log's
    // first line go out before it starts.
    BeginWaitCursor();
    dialog_->OnRefreshConnection();
    EndWaitCursor();
}

void MainWindow::DeviceListChanged() {
    PostToUi([this] { RebuildList(); });
}

void MainWindow::RebuildList() {
    if (!dialog_) return;
    const auto rows = dialog_->deviceList.Rows();
    rebuilding_ = true;
    list_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < kColumnCount; ++c) {
            QTableWidgetItem* item = list_->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                item->setTextAlignment(Qt::AlignCenter);
                list_->setItem(r, c, item);
            }
            const std::string& text = rows[r].cells[c];
            item->setText(QString::fromLocal8Bit(text.c_str()));
            if (c == kColumnDestination)
                item->setToolTip(text == ExcelDestination().destinationText     ? excelTip_
                                 : text == NotepadDestination().destinationText ? notepadTip_
                                                                                : QString());
            item->setSelected(rows[r].selected);
        }
    }
    rebuilding_ = false;
    FitColumns();
}

// Every column but the last is as wide as its present texts need, and at least its usual
// width: the one the user gave it, else what its template width, its title and the widest of
// its usual texts need. So a long passing text (a download's progress) widens its column
// only while it is shown; the last column fills the rest of the header.
void MainWindow::FitColumns() {
    const QFontMetrics metrics(list_->font());
    const int cellMargin = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1) +
                           metrics.horizontalAdvance(' ');
    fittingColumns_ = true;
    for (int c = 0; c + 1 < kColumnCount; ++c) {
        const int chosen = userWidths_[static_cast<size_t>(c)];
        int needed = chosen > 0 ? chosen
                                : std::max({kDeviceColumns[c].leastWidth, list_->horizontalHeader()->sectionSizeHint(c),
                                            metrics.horizontalAdvance(kDeviceColumns[c].widest) + cellMargin});
        for (int r = 0; r < list_->rowCount(); ++r)
            if (const QTableWidgetItem* item = list_->item(r, c))
                needed = std::max(needed, metrics.horizontalAdvance(item->text()) + cellMargin);
        if (list_->columnWidth(c) != needed) list_->setColumnWidth(c, needed);
    }
    fittingColumns_ = false;
}

static_assert(kColumnCount <= 8, "userWidths_ holds every column");

namespace {
// Widths beyond this are no one's choice (a damaged file): they are not taken.
constexpr int kLargestColumnWidth = 4000;
}  // namespace

void MainWindow::RestoreLayout(const QString& file) {
    layoutFile_ = file;
    const QSettings stored(file, QSettings::IniFormat);
    if (stored.status() != QSettings::NoError) return;
    const QByteArray geometry = stored.value("window/geometry").toByteArray();
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry);  // checks the data, and keeps the window on a screen
        LayOutChildren();
    }
    const QStringList widths = stored.value("window/columns").toStringList();
    for (int c = 0; c + 1 < kColumnCount && c < widths.size(); ++c) {
        bool number = false;
        const int width = widths[c].toInt(&number);
        if (number && width > 0 && width <= kLargestColumnWidth) userWidths_[static_cast<size_t>(c)] = width;
    }
    FitColumns();
}

void MainWindow::SaveLayout() const {
    if (layoutFile_.isEmpty()) return;
    desktop::CreatePrivateSettingsFile(layoutFile_);
    QSettings stored(layoutFile_, QSettings::IniFormat);
    stored.setValue("window/geometry", saveGeometry());
    QStringList widths;
    for (int c = 0; c + 1 < kColumnCount; ++c) widths << QString::number(userWidths_[static_cast<size_t>(c)]);
    stored.setValue("window/columns", widths);
    stored.sync();
}

void MainWindow::SelectionChanged() {
    if (rebuilding_ || !dialog_) return;
    std::vector<int> selected;
    for (const auto& range : list_->selectedRanges())
        for (int r = range.topRow(); r <= range.bottomRow(); ++r) selected.push_back(r);
    dialog_->deviceList.SetSelection(selected);
}

void MainWindow::FocusDeviceList() {
    PostToUi([this] { list_->setFocus(); });
}

bool MainWindow::RunSyncSettingsDialog() {
    if (syncSettingsHook) return syncSettingsHook();
    CSettingsDlg dialog(this, dialog_ ? &dialog_->app.automation() : nullptr);
    return dialog.exec() == QDialog::Accepted;
}

bool MainWindow::RunProgramSettingsDialog() {
    if (programSettingsHook) return programSettingsHook();
    CPendraSettingsDlg dialog(this);
    const bool saved = dialog.exec() == QDialog::Accepted;
    if (saved) ApplyDesktopSettings();
    return saved;
}
