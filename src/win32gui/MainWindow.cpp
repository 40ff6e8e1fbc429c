#include "win32gui/MainWindow.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "app/PendraDlg.h"
#include "platform/windows/HotPlugMonitorWindows.h"
#include "win32gui/HistoryDialog.h"
#include "win32gui/SettingsDialogs.h"
#include "win32gui/WindowPlacement.h"
#include "win32gui/WindowText.h"
#include "win32gui/resource.h"

namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kShown = WM_APP + 2;  // posted by the initialisation: taken once the window shows
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED, which the headers for Windows 7 lack

// Windows 10's own rescaling of a dialog moved to another screen is left to the window's
// layout, which also keeps what a person made of the window's size.
void KeepDialogLayoutOnDpiChange(HWND window) {
    using SetBehaviourFn = BOOL(WINAPI*)(HWND, int, int);
    const auto setBehaviour = reinterpret_cast<SetBehaviourFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetDialogDpiChangeBehavior")));
    constexpr int kDisableResize = 2;  // DDC_DISABLE_RESIZE
    if (setBehaviour) setBehaviour(window, kDisableResize, kDisableResize);
}

INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        win32gui::CenterOnOwner(window);
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        ::EndDialog(window, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance) : instance_(instance), uiThread_(::GetCurrentThreadId()) {}

MainWindow::~MainWindow() {
    if (icon_) ::DestroyIcon(icon_);
    if (smallIcon_) ::DestroyIcon(smallIcon_);
    if (font_) ::DeleteObject(font_);
}

// The window's font made for `newDpi` from the one it has at `oldDpi`, given to the window
// and every control (the dialog's own font stays the system's until then).
void MainWindow::ScaleFont(UINT oldDpi, UINT newDpi) {
    if (oldDpi == 0 || oldDpi == newDpi) return;
    const auto current = reinterpret_cast<HFONT>(::SendMessageW(window_, WM_GETFONT, 0, 0));
    LOGFONTW description{};
    if (!current || ::GetObjectW(current, sizeof description, &description) != sizeof description) return;
    description.lfHeight = ::MulDiv(description.lfHeight, static_cast<int>(newDpi), static_cast<int>(oldDpi));
    HFONT font = ::CreateFontIndirectW(&description);
    if (!font) return;
    ::SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (HWND child = ::GetWindow(window_, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (font_) ::DeleteObject(font_);
    font_ = font;
}

int MainWindow::Run(CPendraDlg* dialog) {
    dialog_ = dialog;
    const INT_PTR result = ::DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_PENDRA_DIALOG), nullptr,
                                             &MainWindow::DialogProc, reinterpret_cast<LPARAM>(this));
    dialog_ = nullptr;
    return static_cast<int>(result);
}

INT_PTR CALLBACK MainWindow::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<MainWindow*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->window_ = window;
        self->OnInit();
        return TRUE;
    }
    auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self ? self->Handle(message, wParam, lParam) : FALSE;
}

void MainWindow::OnInit() {
    KeepDialogLayoutOnDpiChange(window_);
    list_ = ::GetDlgItem(window_, IDC_DEVICE_LIST);
    log_ = ::GetDlgItem(window_, IDC_LOG);
    ::SendMessageW(log_, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);

    // The system menu's download history and About entries after a separator.
    if (HMENU menu = ::GetSystemMenu(window_, FALSE)) {
        wchar_t history[64] = {}, about[64] = {};
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        if (archive_ && ::LoadStringW(instance_, IDS_HISTORY, history, 64) > 0)
            ::AppendMenuW(menu, MF_STRING, IDM_HISTORY, history);
        if (::LoadStringW(instance_, IDS_ABOUTBOX, about, 64) > 0) ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
    }
    icon_ = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));

    for (int i = 0; i < kColumnCount; ++i) {
        std::wstring title = win32gui::Wide(kDeviceColumns[i].title);
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = LVCFMT_CENTER;
        column.cx = kDeviceColumns[i].leastWidth;
        column.pszText = title.data();
        column.iSubItem = i;
        ::SendMessageW(list_, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
    ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, ~0u, LVS_EX_FULLROWSELECT);
    dpi_ = templateDpi_ = win32gui::WindowDpi(window_);
    CaptureLayout();
    // Opened in the middle of the work area, and within it on a small or scaled screen.
    win32gui::CenterInWorkArea(window_);
    FitColumns();

    platform::RegisterDeviceNotifications(window_);
    {
        std::lock_guard guard(lock_);
        windowForTasks_ = window_;
    }
    RunTasks();  // what was asked for before the window existed
    FlushLog();
    if (!dialog_->OnInitDialog(nullptr)) {
        ::MessageBoxW(window_, L"Pendra cannot start its worker threads.", L"Pendra", MB_OK | MB_ICONERROR);
        Close();
        return;
    }
    // The template is visible at creation: it is shown when this handler returns, before the
    // posted message is taken.
    if (afterShown_) ::PostMessageW(window_, kShown, 0, 0);
}

INT_PTR MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kRunTasks:
            RunTasks();
            return TRUE;
        case kShown:
            if (afterShown_ && !closing_) {
                const std::function<void()> task = std::move(afterShown_);
                afterShown_ = nullptr;
                task();
            }
            return TRUE;
        case WM_TIMER:
            ::KillTimer(window_, wParam);  // every timer fires once; whoever needs it re-arms it
            if (dialog_ && !closing_) dialog_->OnTimer(static_cast<int>(wParam));
            return TRUE;
        case WM_DEVICECHANGE:
            if (dialog_ && !closing_) dialog_->OnDeviceChange(static_cast<uint32_t>(wParam), static_cast<uintptr_t>(lParam));
            ::SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
                ShowAbout();
                return TRUE;
            }
            if ((wParam & 0xFFF0) == IDM_HISTORY) {
                ShowHistory();
                return TRUE;
            }
            return FALSE;
        case WM_CONTEXTMENU:
            ShowContextMenu(lParam);
            return TRUE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom != IDC_DEVICE_LIST || !dialog_) return FALSE;
            if (header->code == NM_DBLCLK && !closing_) {
                dialog_->OnDeviceDoubleClick();
            } else if (header->code == LVN_ITEMCHANGED && !rebuilding_) {
                const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
                if ((change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED)) {
                    if (change->iItem >= 0) {
                        dialog_->deviceList.SetSelected(change->iItem, (change->uNewState & LVIS_SELECTED) != 0);
                    } else {  // every item
                        const bool selected = (change->uNewState & LVIS_SELECTED) != 0;
                        for (int row = 0, n = dialog_->deviceList.Count(); row < n; ++row)
                            dialog_->deviceList.SetSelected(row, selected);
                    }
                }
            }
            return FALSE;
        }
        case WM_SETCURSOR:
            if (waitCursor_ > 0) {
                ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
                ::SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
                return TRUE;
            }
            return FALSE;
        case WM_PAINT:
            if (::IsIconic(window_)) {
                PAINTSTRUCT paint;
                HDC dc = ::BeginPaint(window_, &paint);
                ::SendMessageW(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
                RECT client;
                ::GetClientRect(window_, &client);
                const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
                const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
                ::DrawIcon(dc, x, y, icon_);
                ::EndPaint(window_, &paint);
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(icon_);
        case WM_CLOSE:
            Close();
            return TRUE;
        case WM_GETMINMAXINFO:
            // The template's size, or the work area where the screen is smaller than that.
            if (leastWindow_.cx > 0) {
                const RECT work = win32gui::WorkAreaOf(window_);
                auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
                limits->ptMinTrackSize.x = std::min<LONG>(leastWindow_.cx, work.right - work.left);
                limits->ptMinTrackSize.y = std::min<LONG>(leastWindow_.cy, work.bottom - work.top);
            }
            return TRUE;
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) Layout(LOWORD(lParam), HIWORD(lParam));
            return TRUE;
        case kDpiChanged: {
            // Moved to a screen of another scale: the font and the layout in that screen's
            // pixels, in the rectangle the system proposes.
            const UINT oldDpi = dpi_;
            ScaleLayout(LOWORD(wParam));
            ScaleFont(oldDpi, dpi_);
            const RECT* proposed = reinterpret_cast<const RECT*>(lParam);
            ::SetWindowPos(window_, nullptr, proposed->left, proposed->top, proposed->right - proposed->left,
                           proposed->bottom - proposed->top, SWP_NOZORDER | SWP_NOACTIVATE);
            FitColumns();
            return TRUE;
        }
        case WM_HELP:
            // F1: the About box, unless a dialog of the window's is open over it.
            if (::IsWindowEnabled(window_) && !closing_) ShowAbout();
            return TRUE;
        default:
            return FALSE;
    }
}

void MainWindow::OnCommand(int id, int code) {
    if (!dialog_ || closing_) return;
    if (id == IDOK || id == IDCANCEL) {  // Enter and Esc, the close box, Alt+F4
        Close();
        return;
    }
    if (code != BN_CLICKED) return;
    switch (id) {
        case IDC_SYNC_SELECTED: dialog_->OnSyncSelected(); break;
        case IDC_SYNC_ALL: dialog_->OnSyncAll(); break;
        case IDC_SETTING_ALL: dialog_->OnSettingAll(); break;
        case IDC_CLEAR_LOG: dialog_->OnClearLog(); break;
        case IDC_REFRESH: dialog_->OnRefreshConnection(); break;
        case IDC_PENDRA_SETTINGS: dialog_->OnProgramSettings(); break;
        default: break;
    }
}

void MainWindow::Close() {
    if (closing_.exchange(true)) return;
    // The orderly stop while the window still stands: a worker waiting for a message box
    // gets its answer at once (closing_), the workers and the receive thread end, the
    // ports close. Tasks they posted meanwhile are dropped with the window.
    if (dialog_) dialog_->Shutdown();
    {
        std::lock_guard guard(lock_);
        windowForTasks_ = nullptr;
        tasks_.clear();
    }
    ::EndDialog(window_, 0);
}

void MainWindow::ShowAbout() {
    ::DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_ABOUTBOX), window_, &AboutProc, 0);
}

void MainWindow::ShowHistory() {
    if (archive_ && !closing_) win32gui::RunHistoryDialog(instance_, window_, archive_);
}

// The same entries as the system menu, on a right click in the window (or Shift+F10).
void MainWindow::ShowContextMenu(LPARAM where) {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    wchar_t history[64] = {}, about[64] = {};
    if (archive_ && ::LoadStringW(instance_, IDS_HISTORY, history, 64) > 0) {
        ::AppendMenuW(menu, MF_STRING, IDM_HISTORY, history);
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    }
    if (::LoadStringW(instance_, IDS_ABOUTBOX, about, 64) > 0) ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
    POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
    if (where == static_cast<LPARAM>(-1)) {  // from the keyboard: at the window's corner
        at = POINT{0, 0};
        ::ClientToScreen(window_, &at);
    }
    const int chosen = static_cast<int>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
    ::DestroyMenu(menu);
    if (chosen == IDM_HISTORY) ShowHistory();
    else if (chosen == IDM_ABOUTBOX) ShowAbout();
}

// ---------------------------------------------------------------- host

void MainWindow::PostToUi(std::function<void()> task) {
    HWND target;
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        tasks_.push_back(std::move(task));
        target = windowForTasks_;
    }
    if (target) ::PostMessageW(target, kRunTasks, 0, 0);
}

void MainWindow::RunTasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(lock_);
            if (tasks_.empty() || closing_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

bool MainWindow::IsUiThread() const { return ::GetCurrentThreadId() == uiThread_; }

void MainWindow::SetTimer(int id, int ms) {
    auto arm = [this, id, ms] {
        if (window_ && !closing_) ::SetTimer(window_, static_cast<UINT_PTR>(id), ms > 0 ? static_cast<UINT>(ms) : USER_TIMER_MINIMUM, nullptr);
    };
    if (IsUiThread() && window_) arm();
    else PostToUi(arm);
}

void MainWindow::KillTimer(int id) {
    auto stop = [this, id] {
        if (window_) ::KillTimer(window_, static_cast<UINT_PTR>(id));
    };
    if (IsUiThread() && window_) stop();
    else PostToUi(stop);
}

MessageBoxAnswer MainWindow::AskOnUi(const std::string& text, const std::string& caption, MessageBoxKind kind) {
    switch (kind) {
        case MessageBoxKind::CreateFolder:
            return win32gui::ShowMessage(window_, text, caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES
                       ? MessageBoxAnswer::Yes
                       : MessageBoxAnswer::No;
        case MessageBoxKind::Error:
            win32gui::ShowMessage(window_, text, caption, MB_OK | MB_ICONWARNING);
            return MessageBoxAnswer::Ok;
        case MessageBoxKind::Finished:
        default:
            win32gui::ShowMessage(window_, text, caption, MB_OK | MB_ICONINFORMATION);
            return MessageBoxAnswer::Ok;
    }
}

MessageBoxAnswer MainWindow::ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxKind kind) {
    const MessageBoxAnswer fallback = kind == MessageBoxKind::CreateFolder ? MessageBoxAnswer::No : MessageBoxAnswer::Ok;
    if (closing_) return fallback;
    if (IsUiThread()) return AskOnUi(text, caption, kind);
    auto answer = std::make_shared<std::promise<MessageBoxAnswer>>();
    auto future = answer->get_future();
    PostToUi([this, answer, text, caption, kind] { answer->set_value(AskOnUi(text, caption, kind)); });
    // Wait for the answer only, and give up when the window starts closing.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (closing_) return fallback;
    }
    return future.get();
}

void MainWindow::AppendLogText(const std::string& text) {
    {
        std::lock_guard guard(lock_);
        pendingLog_.push_back({false, text});
    }
    // On the window's thread the text is shown at once, within the handler that logs.
    if (IsUiThread() && window_) FlushLog();
    else PostToUi([this] { FlushLog(); });
}

void MainWindow::ClearLogText() {
    {
        std::lock_guard guard(lock_);
        pendingLog_.push_back({true, std::string()});
    }
    if (IsUiThread() && window_) FlushLog();
    else PostToUi([this] { FlushLog(); });
}

void MainWindow::FlushLog() {
    std::vector<LogEntry> entries;
    {
        std::lock_guard guard(lock_);
        entries.swap(pendingLog_);
    }
    for (const LogEntry& entry : entries) {
        if (entry.clear) {
            ::SetWindowTextW(log_, L"");
            continue;
        }
        // At the end of the log, wherever the reader's caret or selection is.
        const std::wstring text = win32gui::Wide(entry.text);
        const LRESULT length = ::SendMessageW(log_, WM_GETTEXTLENGTH, 0, 0);
        ::SendMessageW(log_, EM_SETSEL, length, length);
        ::SendMessageW(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
        ::SendMessageW(log_, EM_SCROLLCARET, 0, 0);
    }
}

void MainWindow::BeginWaitCursor() {
    auto begin = [this] {
        ++waitCursor_;
        ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
    };
    if (IsUiThread()) begin();
    else PostToUi(begin);
}

void MainWindow::EndWaitCursor() {
    auto end = [this] {
        if (waitCursor_ > 0 && --waitCursor_ == 0) ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
    };
    if (IsUiThread()) end();
    else PostToUi(end);
}

void MainWindow::DeviceListChanged() { PostToUi([this] { RebuildList(); }); }

void MainWindow::RebuildList() {
    if (!dialog_ || !list_) return;
    const auto rows = dialog_->deviceList.Rows();
    rebuilding_ = true;
    const int count = static_cast<int>(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    for (int i = count - 1; i >= static_cast<int>(rows.size()); --i) ::SendMessageW(list_, LVM_DELETEITEM, i, 0);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        std::wstring first = win32gui::Wide(rows[i].cells[0]);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        item.pszText = first.data();
        if (i >= count) ::SendMessageW(list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        for (int column = 0; column < kColumnCount; ++column) {
            std::wstring text = win32gui::Wide(rows[i].cells[column]);
            LVITEMW cell{};
            cell.iSubItem = column;
            cell.pszText = text.data();
            ::SendMessageW(list_, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&cell));
        }
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED;
        state.state = rows[i].selected ? LVIS_SELECTED : 0;
        ::SendMessageW(list_, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&state));
    }
    rebuilding_ = false;
}

// ---------------------------------------------------------------- layout

void MainWindow::CaptureLayout() {
    layout_.clear();
    RECT client{}, window{}, list{};
    ::GetClientRect(window_, &client);
    ::GetWindowRect(window_, &window);
    ::GetWindowRect(list_, &list);
    ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&list), 2);
    const int ids[] = {IDC_DEVICE_LIST,  IDC_LOG,      IDC_SYNC_SELECTED, IDC_SYNC_ALL,
                       IDC_SETTING_ALL,  IDC_CLEAR_LOG, IDC_REFRESH,      IDC_PENDRA_SETTINGS};
    LONG left = client.right, top = client.bottom, right = 0, bottom = 0;
    for (int id : ids) {
        HWND control = ::GetDlgItem(window_, id);
        RECT rect{};
        if (!control || !::GetWindowRect(control, &rect)) continue;
        ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&rect), 2);
        Part part = id == IDC_DEVICE_LIST ? Part::List : id == IDC_LOG ? Part::Log : Part::ButtonBelowList;
        // A button whose middle is past the list's right edge stands under the log.
        if (part == Part::ButtonBelowList && (rect.left + rect.right) / 2 > list.right) part = Part::ButtonBelowLog;
        layout_.push_back({control, part, rect});
        left = std::min(left, rect.left);
        top = std::min(top, rect.top);
        right = std::max(right, rect.right);
        bottom = std::max(bottom, rect.bottom);
    }
    // The template's own size: its controls with the margins they have at its left and top
    // (the window may already have been cut to the screen as it was made).
    templateClient_ = {std::max(client.right, right + left), std::max(client.bottom, bottom + top)};
    leastWindow_ = {templateClient_.cx + (window.right - window.left) - client.right,
                    templateClient_.cy + (window.bottom - window.top) - client.bottom};
}

void MainWindow::ScaleLayout(UINT dpi) {
    if (dpi == 0 || dpi == dpi_) return;
    const auto scale = [&](LONG value) { return static_cast<LONG>(::MulDiv(value, static_cast<int>(dpi), static_cast<int>(dpi_))); };
    for (Placed& placed : layout_)
        placed.rect = RECT{scale(placed.rect.left), scale(placed.rect.top), scale(placed.rect.right), scale(placed.rect.bottom)};
    templateClient_ = {scale(templateClient_.cx), scale(templateClient_.cy)};
    leastWindow_ = {scale(leastWindow_.cx), scale(leastWindow_.cy)};
    dpi_ = dpi;
}

void MainWindow::Layout(int width, int height) {
    if (layout_.empty()) return;
    const LONG wider = width > templateClient_.cx ? width - templateClient_.cx : 0;
    const LONG taller = height > templateClient_.cy ? height - templateClient_.cy : 0;
    const LONG listShare = wider / 2;
    RECT listBase{}, logBase{};
    for (const Placed& placed : layout_) {
        if (placed.part == Part::List) listBase = placed.rect;
        if (placed.part == Part::Log) logBase = placed.rect;
    }
    // A button keeps its place in the row under its pane as the pane widens: one at the
    // pane's left edge stays there, one at its right edge stays at the right edge.
    const auto spread = [](LONG left, LONG buttonWidth, const RECT& pane, LONG shift, LONG grow) {
        const LONG room = (pane.right - pane.left) - buttonWidth;
        if (room <= 0) return left + shift;
        return left + shift + ::MulDiv(left - pane.left, grow, room);
    };
    // Smaller than the template (a screen smaller than it): everything in proportion.
    const auto narrow = [&](LONG x) { return width < templateClient_.cx ? ::MulDiv(x, width, templateClient_.cx) : x; };
    const auto lower = [&](LONG y) { return height < templateClient_.cy ? ::MulDiv(y, height, templateClient_.cy) : y; };
    HDWP moves = ::BeginDeferWindowPos(static_cast<int>(layout_.size()));
    for (const Placed& placed : layout_) {
        RECT r = {narrow(placed.rect.left), lower(placed.rect.top), narrow(placed.rect.right), lower(placed.rect.bottom)};
        const LONG buttonWidth = r.right - r.left;
        switch (placed.part) {
            case Part::List:
                r.right += listShare;
                r.bottom += taller;
                break;
            case Part::Log:
                r.left += listShare;
                r.right += wider;
                r.bottom += taller;
                break;
            case Part::ButtonBelowList:
                r.left = spread(r.left, buttonWidth, listBase, 0, listShare);
                r.right = r.left + buttonWidth;
                ::OffsetRect(&r, 0, taller);
                break;
            case Part::ButtonBelowLog:
                r.left = spread(r.left, buttonWidth, logBase, listShare, wider - listShare);
                r.right = r.left + buttonWidth;
                ::OffsetRect(&r, 0, taller);
                break;
        }
        if (moves)
            moves = ::DeferWindowPos(moves, placed.control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (moves) ::EndDeferWindowPos(moves);
    ::InvalidateRect(window_, nullptr, TRUE);
}

void MainWindow::FitColumns() {
    // Least widths and the space around a text are in dialog units, so they follow the
    // dialog's font and the screen's scale; the texts are measured in the list's own font.
    // Where the least widths would make the columns wider than the list (a window cut to a
    // small screen), what they add beyond the texts is given up in proportion, so that no
    // scroll bar hides a column.
    // (Dialog units keep the font the window was made with: on another screen they are
    // scaled to its DPI.)
    const auto inPixels = [this](int dialogUnits) {
        RECT rect{0, 0, dialogUnits, 0};
        ::MapDialogRect(window_, &rect);
        return ::MulDiv(rect.right, static_cast<int>(dpi_), static_cast<int>(templateDpi_));
    };
    const int margin = inPixels(8);
    int need[kColumnCount] = {}, width[kColumnCount] = {};
    int total = 0, spare = 0;
    for (int i = 0; i < kColumnCount; ++i) {
        const int least = inPixels(kDeviceColumns[i].leastWidth * 2 / 3);  // pixels at 96 DPI in dialog units
        for (const char* text : {kDeviceColumns[i].title, kDeviceColumns[i].widest}) {
            const std::wstring wide = win32gui::Wide(text);
            const int textWidth = static_cast<int>(
                ::SendMessageW(list_, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(wide.c_str())));
            need[i] = std::max(need[i], textWidth + margin);
        }
        width[i] = std::max(least, need[i]);
        total += width[i];
        spare += width[i] - need[i];
    }
    RECT inside{};
    ::GetClientRect(list_, &inside);
    const int over = total - static_cast<int>(inside.right);
    for (int i = 0; i < kColumnCount; ++i) {
        if (over > 0 && spare > 0) width[i] -= ::MulDiv(width[i] - need[i], std::min(over, spare), spare);
        ::SendMessageW(list_, LVM_SETCOLUMNWIDTH, i, MAKELPARAM(width[i], 0));
    }
}

void MainWindow::FocusDeviceList() {
    // Within this window only: another program's window in front keeps the keyboard.
    PostToUi([this] {
        if (::GetForegroundWindow() == window_) ::SetFocus(list_);
    });
}

bool MainWindow::RunSyncSettingsDialog() { return win32gui::RunSyncSettingsDialog(instance_, window_); }

bool MainWindow::RunProgramSettingsDialog() { return win32gui::RunProgramSettingsDialog(instance_, window_); }
