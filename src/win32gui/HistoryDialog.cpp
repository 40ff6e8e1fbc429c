#include "win32gui/HistoryDialog.h"

#include <commctrl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/HistoryTexts.h"
#include "archive/SqliteRecordArchive.h"
#include "platform/windows/WideText.h"
#include "settings/SettingsStorage.h"
#include "win32gui/FileChoice.h"
#include "win32gui/WindowPlacement.h"
#include "win32gui/resource.h"

namespace win32gui {
std::function<std::optional<std::string>(const std::string&)> historySaveHook;
std::function<void(const std::string&)> historyMessageHook;
}  // namespace win32gui

namespace {

// The list's columns, in dialog units of the 446-unit wide list.
constexpr int kColumnWidths[kHistoryColumns] = {84, 80, 36, 36, 120, 80};

// Texts from the archive are UTF-8; the controls take them as UTF-16.
std::wstring Wide(const std::string& text) { return platform::Widen(text, CP_UTF8); }
std::string Utf8(const std::wstring& text) { return platform::Narrow(text, CP_UTF8); }

class HistoryDialog {
public:
    explicit HistoryDialog(SqliteRecordArchive* archive) : archive_(archive) {}

    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            ::SetWindowLongPtrW(window, DWLP_USER, lParam);
            reinterpret_cast<HistoryDialog*>(lParam)->OnInit(window);
            return TRUE;
        }
        auto* self = reinterpret_cast<HistoryDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
        if (!self) return FALSE;
        if (message == WM_NCDESTROY) {
            ::SetWindowLongPtrW(window, DWLP_USER, 0);
            if (self->modeless_) delete self;
            return FALSE;
        }
        return self->Handle(message, wParam, lParam);
    }

    bool modeless_ = false;

private:
    void OnInit(HWND window) {
        dialog_ = window;
        win32gui::CenterOnOwner(window);
        list_ = ::GetDlgItem(window, IDC_HISTORY_LIST);
        filter_ = ::GetDlgItem(window, IDC_HISTORY_FILTER);
        save_ = ::GetDlgItem(window, IDC_HISTORY_SAVE);
        ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        for (int c = 0; c < kHistoryColumns; ++c) {
            RECT units{0, 0, kColumnWidths[c], 0};
            ::MapDialogRect(window, &units);
            const std::wstring title = Wide(kHistoryTitles[c]);
            LVCOLUMNW column{};
            column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
            column.fmt = c == kHistoryRecords || c == kHistoryRepeats ? LVCFMT_RIGHT : LVCFMT_LEFT;
            column.cx = units.right;
            column.pszText = const_cast<wchar_t*>(title.c_str());
            column.iSubItem = c;
            ::SendMessageW(list_, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
        }
        Reload();
        if (!ids_.empty()) Select(0);
        SelectionChanged();
    }

    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
            case WM_COMMAND: {
                const int id = LOWORD(wParam), code = HIWORD(wParam);
                if (id == IDCANCEL || id == IDOK) {  // Esc, the close box and "Close"; Enter writes nothing
                    if (id == IDCANCEL) End();
                    return TRUE;
                }
                if (id == IDC_HISTORY_FILTER && code == EN_CHANGE) {
                    Reload();
                    return TRUE;
                }
                if (id == IDC_HISTORY_SAVE && code == BN_CLICKED) {
                    SaveLines();
                    return TRUE;
                }
                return FALSE;
            }
            case WM_NOTIFY: {
                const auto* header = reinterpret_cast<const NMHDR*>(lParam);
                if (header->idFrom == IDC_HISTORY_LIST && header->code == LVN_ITEMCHANGED && !reloading_)
                    SelectionChanged();
                return FALSE;
            }
            default:
                return FALSE;
        }
    }

    void End() {
        if (modeless_) ::DestroyWindow(dialog_);
        else ::EndDialog(dialog_, IDCANCEL);
    }

    int SelectedRow() const {
        return static_cast<int>(::SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    }

    void Select(int row) {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        ::SendMessageW(list_, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&item));
        ::SendMessageW(list_, LVM_ENSUREVISIBLE, row, FALSE);
    }

    void SelectionChanged() { ::EnableWindow(save_, SelectedRow() >= 0); }

    // Reads the downloads that match the filter again, keeping the selected one selected
    // while it is still listed.
    void Reload() {
        const int row = SelectedRow();
        const int64_t selected = row >= 0 && row < static_cast<int>(ids_.size()) ? ids_[row] : 0;
        DownloadFilter filter;
        const int length = ::GetWindowTextLengthW(filter_);
        std::wstring typed(static_cast<size_t>(length) + 1, L'\0');
        typed.resize(static_cast<size_t>(::GetWindowTextW(filter_, typed.data(), length + 1)));
        filter.collector = Utf8(typed);
        while (!filter.collector.empty() && filter.collector.back() == ' ') filter.collector.pop_back();
        while (!filter.collector.empty() && filter.collector.front() == ' ') filter.collector.erase(0, 1);
        std::vector<StoredDownload> downloads;
        const bool read = archive_ && archive_->ListDownloads(filter, &downloads);
        if (!read) downloads.clear();

        reloading_ = true;
        ::SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
        ::SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
        ids_.clear();
        int selectedRow = -1;
        for (int r = 0; r < static_cast<int>(downloads.size()); ++r) {
            const StoredDownload& s = downloads[r];
            ids_.push_back(s.id);
            if (s.id == selected) selectedRow = r;
            const std::array<std::string, kHistoryColumns> cells = HistoryRow(s);
            for (int c = 0; c < kHistoryColumns; ++c) {
                const std::wstring text = Wide(cells[c]);
                LVITEMW item{};
                item.mask = LVIF_TEXT;
                item.iItem = r;
                item.iSubItem = c;
                item.pszText = const_cast<wchar_t*>(text.c_str());
                ::SendMessageW(list_, c == 0 ? LVM_INSERTITEMW : LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
            }
        }
        if (selectedRow >= 0) Select(selectedRow);
        ::SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
        ::InvalidateRect(list_, nullptr, TRUE);
        reloading_ = false;
        SelectionChanged();
        if (!read) Warn(archive_ ? ArchiveErrorSentence(*archive_) : "There is no download archive.");
    }

    void SaveLines() {
        const int row = SelectedRow();
        if (row < 0 || row >= static_cast<int>(ids_.size()) || !archive_) return;
        const int64_t id = ids_[row];
        StoredDownload download;
        switch (archive_->FindDownload(id, &download)) {
            case ArchiveLookup::Found:
                break;
            case ArchiveLookup::Missing:
                Warn("The download archive no longer holds this download (" + std::to_string(id) + ").");
                Reload();
                return;
            case ArchiveLookup::Failed:
                Warn(ArchiveErrorSentence(*archive_));
                return;
        }
        const std::string suggested = SuggestedLinesFileName(download);
        std::optional<std::string> chosen;
        if (win32gui::historySaveHook) {
            chosen = win32gui::historySaveHook(suggested);
        } else {
            // Where the output files go, as a person would look for them.
            chosen = win32gui::ChooseFileToWrite(dialog_, win32gui::OutputFolder(), suggested,
                                                 L"Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0", L"Save lines as",
                                                 win32gui::ExistingFile::Asked);
        }
        if (!chosen || chosen->empty()) return;
        std::string lines;
        if (!archive_->ReadLines(id, &lines)) {
            Warn(ArchiveErrorSentence(*archive_));
            return;
        }
        // Written whole or not at all: a failed write leaves an existing file as it was.
        if (!platform::WriteFileAtomically(*chosen, lines.data(), lines.size()))
            Warn("Cannot write " + *chosen + ".");
    }

    void Warn(const std::string& text) {
        if (win32gui::historyMessageHook) {
            win32gui::historyMessageHook(text);
            return;
        }
        ::MessageBoxW(dialog_, Wide(text).c_str(), L"Pendra", MB_OK | MB_ICONWARNING);
    }

    SqliteRecordArchive* archive_;
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
    HWND filter_ = nullptr;
    HWND save_ = nullptr;
    bool reloading_ = false;
    std::vector<int64_t> ids_;  // per row
};

}  // namespace

namespace win32gui {

void RunHistoryDialog(HINSTANCE instance, HWND owner, SqliteRecordArchive* archive) {
    HistoryDialog dialog(archive);
    ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_HISTORY), owner, &HistoryDialog::Proc,
                      reinterpret_cast<LPARAM>(&dialog));
}

HWND CreateHistoryDialog(HINSTANCE instance, HWND owner, SqliteRecordArchive* archive) {
    auto dialog = std::make_unique<HistoryDialog>(archive);
    dialog->modeless_ = true;
    HWND window = ::CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_HISTORY), owner, &HistoryDialog::Proc,
                                       reinterpret_cast<LPARAM>(dialog.get()));
    // The window owns it from its first message on (it is deleted as the window goes); a
    // template that cannot be made into a window leaves it unused.
    dialog.release();
    return window;
}

}  // namespace win32gui
