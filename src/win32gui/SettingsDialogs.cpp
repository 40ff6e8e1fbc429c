#include "win32gui/SettingsDialogs.h"

#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>

#include "app/PendraDlg.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "win32gui/FileChoice.h"
#include "win32gui/WindowPlacement.h"
#include "win32gui/WindowText.h"
#include "win32gui/resource.h"

namespace win32gui {
namespace {

// Path, prefix and suffix share one settings record of 256 bytes.
constexpr size_t kTextsTogether = kSettingsTextsTogether;

struct CheckRow {
    int id;
    SettingsByteRow* row;
    char SettingsDefaults::*fallback;
};
const CheckRow kChecks[] = {
    {IDC_APPEND, &g_setAppend, &SettingsDefaults::append},
    {IDC_BURST, &g_setBurst, &SettingsDefaults::burst},
    {IDC_NORMAL_DATA, &g_setNormalData, &SettingsDefaults::normalData},
    {IDC_APP_DATA, &g_setAppData, &SettingsDefaults::appData},
    {IDC_AUTO_SYNC, &g_setAutoSync, &SettingsDefaults::autoSync},
    {IDC_CLEAR_MEMORY, &g_setClearMemory, &SettingsDefaults::clearMemory},
    {IDC_CLOCK, &g_setClock, &SettingsDefaults::clock},
    {IDC_ATTACH_SERIAL, &g_setAttachSerial, &SettingsDefaults::attachSerial},
    {IDC_ATTACH_TIME, &g_setAttachTime, &SettingsDefaults::attachTime},
    {IDC_ATTACH_TYPE, &g_setAttachType, &SettingsDefaults::attachType},
    {IDC_NON_COMPLIANT, &g_setNonCompliant, &SettingsDefaults::nonCompliant},
};

std::string Text(HWND dialog, int id) { return WindowText(id == 0 ? dialog : ::GetDlgItem(dialog, id)); }

template <size_t N>
void FillList(HWND dialog, int id, const std::array<std::string_view, N>& names) {
    for (std::string_view name : names) {
        const std::wstring entry = Wide(std::string(name));
        ::SendDlgItemMessageW(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    }
}

void SelectCode(HWND dialog, int id, char code) {
    const LRESULT count = ::SendDlgItemMessageW(dialog, id, CB_GETCOUNT, 0, 0);
    const int index = code - '0';
    ::SendDlgItemMessageW(dialog, id, CB_SETCURSEL, index >= 0 && index < count ? index : -1, 0);
}

// The code of the selected entry (its index in the list); without a selection (a typed
// text, index -1) the code stays.
void StoreCode(LRESULT index, SettingsByteRow& row, int slot) {
    if (index >= 0) row[slot] = static_cast<char>('0' + index);
}

class SyncSettingsDialog {
public:
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            ::SetWindowLongPtrW(window, DWLP_USER, lParam);
            reinterpret_cast<SyncSettingsDialog*>(lParam)->Init(window);
            return TRUE;
        }
        auto* self = reinterpret_cast<SyncSettingsDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
        if (self && message == WM_COMMAND) return self->Command(LOWORD(wParam), HIWORD(wParam));
        return FALSE;
    }

private:
    void Init(HWND window) {
        dialog_ = window;
        slot_ = g_settingsSlot;
        SetText(dialog_, g_settingsTitle);
        FillList(dialog_, IDC_DATA_DELIM, kDataDelimiterNames);
        FillList(dialog_, IDC_RECORD_DELIM, kRecordDelimiterNames);
        for (int id : {IDC_PATH, IDC_PREFIX, IDC_SUFFIX}) ::SendDlgItemMessageW(dialog_, id, EM_LIMITTEXT, kMaxTextLength, 0);
        const int s = slot_;
        const char dest = SettingCode(g_setDest, s);
        ShowDestination(dest == kDestExcel ? IDC_DEST_EXCEL : dest == kDestNotepad ? IDC_DEST_NOTEPAD
                                                                                    : dest == kDestFile ? IDC_DEST_FILE : 0);
        for (const CheckRow& c : kChecks) ::CheckDlgButton(dialog_, c.id, OnOnlyIfOne(*c.row, s) ? BST_CHECKED : BST_UNCHECKED);
        SelectCode(dialog_, IDC_DATA_DELIM, SettingCode(g_setDataDelim, s));
        SelectCode(dialog_, IDC_RECORD_DELIM, SettingCode(g_setRecordDelim, s));
        SetTexts(g_setPath.Get(s), g_setPrefix.Get(s), g_setSuffix.Get(s));
        CenterOnOwner(dialog_);
    }

    void ShowDestination(int radio) {
        for (int id : {IDC_DEST_FILE, IDC_DEST_EXCEL, IDC_DEST_NOTEPAD})
            ::CheckDlgButton(dialog_, id, id == radio ? BST_CHECKED : BST_UNCHECKED);
        EnableFileControls(radio == IDC_DEST_FILE);
    }

    void EnableFileControls(bool enable) {
        for (int id : {IDC_PATH, IDC_BROWSE, IDC_APPEND}) ::EnableWindow(::GetDlgItem(dialog_, id), enable);
    }

    void SetTexts(const std::string& path, const std::string& prefix, const std::string& suffix) {
        settingTexts_ = true;
        SetText(::GetDlgItem(dialog_, IDC_PATH), path);
        SetText(::GetDlgItem(dialog_, IDC_PREFIX), prefix);
        SetText(::GetDlgItem(dialog_, IDC_SUFFIX), suffix);
        settingTexts_ = false;
        path_ = path;
        prefix_ = prefix;
        suffix_ = suffix;
    }

    void Warn(const std::string& text) {
        ShowMessage(dialog_, text, Text(dialog_, 0), MB_OK | MB_ICONWARNING);
    }

    // A text edit that would make the three texts longer than their record allows is undone.
    void TextEdited() {
        const std::string path = Text(dialog_, IDC_PATH), prefix = Text(dialog_, IDC_PREFIX),
                          suffix = Text(dialog_, IDC_SUFFIX);
        const size_t total = path.size() + prefix.size() + suffix.size();
        if (total <= kTextsTogether) {
            path_ = path;
            prefix_ = prefix;
            suffix_ = suffix;
            return;
        }
        SetTexts(path_, prefix_, suffix_);
        char text[160];
        std::snprintf(text, sizeof text,
                      "The path, prefix and suffix can hold %zu characters together; this text would make them %zu.",
                      kTextsTogether, total);
        Warn(text);
    }

    void Browse() {
        // The file named may not exist yet; an existing one is appended to or replaced as
        // the settings say, so nothing is asked.
        // It starts in the folder of the path in the box, else in the output folder.
        const std::string typed = Text(dialog_, IDC_PATH);
        const std::string folder = FolderOfPath(typed);
        const std::string name = folder.empty() ? typed : typed.substr(typed.find_last_of("\\/") + 1);
        const std::optional<std::string> chosen =
            ChooseFileToWrite(dialog_, folder.empty() ? OutputFolder() : folder, name.empty() ? "sn_timestamp.txt" : name,
                              L"BarCode Data Files (*.txt)\0*.txt\0All Files (*.*)\0*.*\0", L"Browse",
                              ExistingFile::Allowed);
        if (!chosen) return;
        const std::string& path = *chosen;
        if (path.size() > static_cast<size_t>(kMaxTextLength) || path.size() + prefix_.size() + suffix_.size() > kTextsTogether) {
            Warn("The path " + path + " is too long: the path, prefix and suffix can hold " + std::to_string(kTextsTogether) +
                 " characters together.");
            return;
        }
        SetTexts(path, prefix_, suffix_);
        g_setPath.Set(slot_, path);
    }

    void Save() {
        // Everything is read from the controls first; the slot's rows then change as one, under
        // the lock a synchronisation takes its copy under, so a download beginning meanwhile
        // copies either all the old values or all the new ones. No window message is sent
        // while the lock is held.
        char dest = 0;
        if (::IsDlgButtonChecked(dialog_, IDC_DEST_FILE)) dest = kDestFile;
        else if (::IsDlgButtonChecked(dialog_, IDC_DEST_EXCEL)) dest = kDestExcel;
        else if (::IsDlgButtonChecked(dialog_, IDC_DEST_NOTEPAD)) dest = kDestNotepad;
        char checks[std::size(kChecks)];
        for (size_t i = 0; i < std::size(kChecks); ++i)
            checks[i] = ::IsDlgButtonChecked(dialog_, kChecks[i].id) == BST_CHECKED ? '1' : '0';
        const LRESULT dataDelim = ::SendDlgItemMessageW(dialog_, IDC_DATA_DELIM, CB_GETCURSEL, 0, 0);
        const LRESULT recordDelim = ::SendDlgItemMessageW(dialog_, IDC_RECORD_DELIM, CB_GETCURSEL, 0, 0);
        const std::string prefix = Text(dialog_, IDC_PREFIX), suffix = Text(dialog_, IDC_SUFFIX);
        // The path typed into the box is kept too, not only a path chosen with Browse.
        const std::string path = Text(dialog_, IDC_PATH);
        {
            const int s = slot_;
            std::lock_guard rows(SettingsRowsLock());
            if (dest != 0) g_setDest[s] = dest;
            for (size_t i = 0; i < std::size(kChecks); ++i) (*kChecks[i].row)[s] = checks[i];
            StoreCode(dataDelim, g_setDataDelim, s);
            StoreCode(recordDelim, g_setRecordDelim, s);
            g_setPrefix.Set(s, prefix);
            g_setSuffix.Set(s, suffix);
            g_setPath.Set(s, path);
            g_setOpt1034[s] = '0';
            g_setOpt1033[s] = '0';
        }
        ::EndDialog(dialog_, TRUE);
    }

    // The built-in defaults into the controls; nothing is stored until Save.
    void Default() {
        const SettingsDefaults& d = kSettingsDefaults;
        ShowDestination(IDC_DEST_FILE);
        for (const CheckRow& c : kChecks) ::CheckDlgButton(dialog_, c.id, d.*c.fallback == '1' ? BST_CHECKED : BST_UNCHECKED);
        SelectCode(dialog_, IDC_DATA_DELIM, d.dataDelim);
        SelectCode(dialog_, IDC_RECORD_DELIM, d.recordDelim);
        SetTexts(DefaultTemplatePath(), "", "");
    }

    INT_PTR Command(int id, int code) {
        switch (id) {
            case IDC_DEST_FILE: EnableFileControls(true); return TRUE;
            case IDC_DEST_EXCEL:
            case IDC_DEST_NOTEPAD: EnableFileControls(false); return TRUE;
            case IDC_BROWSE: Browse(); return TRUE;
            case IDC_DEFAULT: Default(); return TRUE;
            case IDOK: Save(); return TRUE;
            case IDCANCEL: ::EndDialog(dialog_, FALSE); return TRUE;
            case IDC_PATH:
            case IDC_PREFIX:
            case IDC_SUFFIX:
                if (code == EN_CHANGE && !settingTexts_) TextEdited();
                return TRUE;
            default: return FALSE;
        }
    }

    HWND dialog_ = nullptr;
    int slot_ = kCommonSlot;
    bool settingTexts_ = false;
    // The last texts that fitted together, restored when an edit would not fit.
    std::string path_, prefix_, suffix_;
};

INT_PTR CALLBACK ProgramSettingsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        CenterOnOwner(dialog);
        FillList(dialog, IDC_BT_INTERVAL, kBtIntervalNames);
        // The interval's box takes digits only, as a number of seconds is typed.
        COMBOBOXINFO combo{};
        combo.cbSize = sizeof combo;
        if (::GetComboBoxInfo(::GetDlgItem(dialog, IDC_BT_INTERVAL), &combo) && combo.hwndItem)
            ::SetWindowLongPtrW(combo.hwndItem, GWL_STYLE, ::GetWindowLongPtrW(combo.hwndItem, GWL_STYLE) | ES_NUMBER);
        SelectCode(dialog, IDC_BT_INTERVAL, SettingCode(g_setBtInterval, kCommonSlot));
        ::CheckDlgButton(dialog, IDC_BT_LOG, OnOnlyIfOne(g_setBtLog, kCommonSlot) ? BST_CHECKED : BST_UNCHECKED);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wParam)) {
        case IDC_PROGRAM_SAVE:
        case IDOK: {
            const LRESULT interval = ::SendDlgItemMessageW(dialog, IDC_BT_INTERVAL, CB_GETCURSEL, 0, 0);
            const char log = ::IsDlgButtonChecked(dialog, IDC_BT_LOG) == BST_CHECKED ? '1' : '0';
            {
                // The common slot's rows change as one, as the synchronisation dialog's do.
                std::lock_guard rows(SettingsRowsLock());
                StoreCode(interval, g_setBtInterval, kCommonSlot);
                g_setBtLog[kCommonSlot] = log;
            }
            ::EndDialog(dialog, TRUE);
            return TRUE;
        }
        case IDCANCEL:
            ::EndDialog(dialog, FALSE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool RunSyncSettingsDialog(HINSTANCE instance, HWND owner) {
    SyncSettingsDialog dialog;
    return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_SETTINGS), owner, &SyncSettingsDialog::Proc,
                             reinterpret_cast<LPARAM>(&dialog)) == TRUE;
}

bool RunProgramSettingsDialog(HINSTANCE instance, HWND owner) {
    return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_PENDRA_SETTINGS), owner, &ProgramSettingsProc, 0) == TRUE;
}

}  // namespace win32gui
