#include "gui/MainWindow.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableWidget>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <future>
#include <memory>

#include "app/PendraDlg.h"
#include "gui/AboutDialog.h"
#include "gui/DialogUnits.h"
#include "gui/PendraSettingsDialog.h"
#include "gui/SettingsDialog.h"

// Resources compiled into a static library must be registered by hand (outside any
// namespace).
static void InitResources() { Q_INIT_RESOURCE(pendra); }

namespace {
struct ColumnLayout {
    const char* title;
    int width;
};
const ColumnLayout kColumns[kColumnCount] = {{"Port", 50}, {"VEL", 120}, {"Status", 80}, {"Destination", 80}, {"Type", 50}};

struct ButtonLayout {
    const char* name;
    const char* text;
    int x, width;
};
// In tab order.
const ButtonLayout kButtons[] = {
    {"syncSelected", "Synchronize selected", 7, 78}, {"syncAll", "Synchronize all", 99, 78},
    {"settingAll", "Setting all", 190, 76},          {"clearLog", "Clear log", 442, 78},
    {"refresh", "Refresh connection", 271, 78},      {"programSettings", "Pendra Settings", 356, 78},
};

QString LogDisplayText(const std::string& text) {
    QString shown = QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
    shown.replace("\r\n", "\n");
    return shown;
}
}  // namespace

MainWindow::MainWindow(QWidget* parent) : QDialog(parent) {
    InitResources();
    setObjectName("mainWindow");
    setWindowTitle("Pendra V1.03");
    QIcon icon;
    icon.addFile(":/pendra-24.png", QSize(24, 24));
    icon.addFile(":/pendra-32.png", QSize(32, 32));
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
    setFixedSize(du.Size(530, 242));

    list_ = new QTableWidget(0, kColumnCount, this);
    list_->setObjectName("deviceList");
    list_->setGeometry(du.Rect(8, 7, 257, 206));
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    list_->setShowGrid(false);
    for (int c = 0; c < kColumnCount; ++c) {
        auto* header = new QTableWidgetItem(kColumns[c].title);
        header->setTextAlignment(Qt::AlignCenter);
        list_->setHorizontalHeaderItem(c, header);
        list_->setColumnWidth(c, kColumns[c].width);
    }
    connect(list_, &QTableWidget::itemSelectionChanged, this, &MainWindow::SelectionChanged);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
        if (dialog_) dialog_->OnDeviceDoubleClick();
    });

    log_ = new QPlainTextEdit(this);
    log_->setObjectName("logPane");
    log_->setGeometry(du.Rect(272, 7, 248, 206));
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setTabChangesFocus(true);  // as in a dialog: Tab moves on to the buttons
    log_->installEventFilter(this);

    QWidget* previous = log_;
    setTabOrder(list_, log_);
    for (const auto& entry : kButtons) {
        auto* button = new QPushButton(entry.text, this);
        button->setObjectName(entry.name);
        button->setGeometry(du.Rect(entry.x, 217, entry.width, 18));
        button->setAutoDefault(false);  // none is a default button: Enter closes the window
        button->setDefault(false);
        setTabOrder(previous, button);
        previous = button;
        const std::string name = entry.name;
        connect(button, &QPushButton::clicked, this, [this, name] {
            if (!dialog_) return;
            if (name == "syncSelected") dialog_->OnSyncSelected();
            else if (name == "syncAll") dialog_->OnSyncAll();
            else if (name == "settingAll") dialog_->OnSettingAll();
            else if (name == "clearLog") dialog_->OnClearLog();
            else if (name == "refresh") dialog_->OnRefreshConnection();
            else if (name == "programSettings") dialog_->OnProgramSettings();
        });
    }
}

void MainWindow::SetDialog(CPendraDlg* dialog) { dialog_ = dialog; }

void MainWindow::BeginClosing() { closing_ = true; }

// ---------------------------------------------------------------- keys and menu

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Enter and Esc close the program also while the caret is in the log pane.
    if (watched == log_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            close();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    // Window managers on Linux offer no per-program system menu: the About entry lives in
    // the window's context menu (and on F1).
    QMenu menu(this);
    menu.addSeparator();
    menu.addAction("&About Pendra...", this, &MainWindow::ShowAbout);
    menu.exec(event->globalPos());
}

void MainWindow::ShowAbout() {
    CAboutDlg about(this);
    about.exec();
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
    const bool fromUi = IsUiThread();
    auto append = [this, shown = LogDisplayText(text), fromUi] {
        // Costs what is appended, whatever the length of the log, and always shows its end.
        QTextCursor cursor(log_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(shown);
        log_->moveCursor(QTextCursor::End);
        log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
        if (fromUi) log_->setFocus();
    };
    // Through the event queue also on the GUI thread, so every text lands in the order in
    // which it was appended, whichever thread appended it.
    PostToUi(append);
}

void MainWindow::ClearLogText() {
    PostToUi([this] { log_->clear(); });
}

void MainWindow::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
void MainWindow::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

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
            item->setText(QString::fromLocal8Bit(rows[r].cells[c].c_str()));
            item->setSelected(rows[r].selected);
        }
    }
    rebuilding_ = false;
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
    CSettingsDlg dialog(this);
    return dialog.exec() == QDialog::Accepted;
}

bool MainWindow::RunProgramSettingsDialog() {
    if (programSettingsHook) return programSettingsHook();
    CPendraSettingsDlg dialog(this);
    return dialog.exec() == QDialog::Accepted;
}
