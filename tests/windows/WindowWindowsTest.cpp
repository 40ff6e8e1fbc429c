// pendra.exe's message boxes and settings dialogs in this process's own windows under Wine:
// the icon each kind of box shows, and a Save that changes a slot's rows only under the lock
// a synchronisation takes its copy of them under.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/PendraDlg.h"
#include "settings/SettingsTable.h"
#include "win32gui/MainWindow.h"
#include "platform/windows/WideText.h"
#include "settings/SettingsStorage.h"
#include "support/TempFolder.h"
#include "win32gui/FileChoice.h"
#include "win32gui/SettingsDialogs.h"
#include "win32gui/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Found {
    HWND window = nullptr;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM context) {
    char name[32] = {};
    if (::GetClassNameA(window, name, sizeof name) > 0 && std::string(name) == "#32770" && ::IsWindowVisible(window)) {
        reinterpret_cast<Found*>(context)->window = window;
        return FALSE;
    }
    return TRUE;
}

// The dialog window that `thread` shows (a message box, a settings dialog), waited for.
HWND WaitForDialog(DWORD thread) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        Found found;
        ::EnumThreadWindows(thread, &FindDialog, reinterpret_cast<LPARAM>(&found));
        if (found.window) return found.window;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

struct BoxContents {
    std::string text;
    HICON icon = nullptr;  // the picture shown, none when the box has no visible one
};

BOOL CALLBACK ReadBoxControl(HWND child, LPARAM context) {
    auto* box = reinterpret_cast<BoxContents*>(context);
    char name[32] = {};
    if (::GetClassNameA(child, name, sizeof name) <= 0 || _stricmp(name, "Static") != 0) return TRUE;
    if ((::GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        if (::IsWindowVisible(child)) box->icon = reinterpret_cast<HICON>(::SendMessageA(child, STM_GETICON, 0, 0));
    } else {
        char text[512] = {};
        ::GetWindowTextA(child, text, sizeof text);
        if (*text) box->text = text;
    }
    return TRUE;
}

// The system icon `icon` is, by its resource id (0 when it is none of them).
int SystemIconId(HICON icon) {
    for (LPCSTR id : {IDI_INFORMATION, IDI_WARNING, IDI_QUESTION, IDI_ERROR})
        if (icon && icon == ::LoadIconA(nullptr, id)) return static_cast<int>(reinterpret_cast<uintptr_t>(id));
    return 0;
}

TEST(MessageBoxWindowsTest, EachKindOfBoxShowsItsIconAndGivesItsAnswer) {
    struct Case {
        MessageBoxKind kind;
        std::string text;
        LPCSTR icon;
        int button;  // the one pressed
        MessageBoxAnswer answer;
    };
    const Case cases[] = {
        {MessageBoxKind::Finished, "Synchronization has been finished !!!", IDI_INFORMATION, IDOK, MessageBoxAnswer::Ok},
        {MessageBoxKind::Error, "Synchronization has finished with errors: 1 of 3 collectors failed. See the log.",
         IDI_WARNING, IDOK, MessageBoxAnswer::Ok},
        {MessageBoxKind::Error, "No collector was found.", IDI_WARNING, IDOK, MessageBoxAnswer::Ok},
        {MessageBoxKind::CreateFolder, "The folder c:\\myData does not exist. Do you want to create it now?",
         IDI_QUESTION, IDYES, MessageBoxAnswer::Yes},
    };
    MainWindow window(::GetModuleHandleA(nullptr));
    const DWORD thread = ::GetCurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BoxContents seen;
        std::thread reader([&] {
            HWND box = WaitForDialog(thread);
            if (!box) return;
            ::EnumChildWindows(box, &ReadBoxControl, reinterpret_cast<LPARAM>(&seen));
            ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
        });
        // On the window's thread, as the end of a job shows it.
        const MessageBoxAnswer answer = window.ShowMessageBox(c.text, "Pendra", c.kind);
        reader.join();
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(SystemIconId(seen.icon), static_cast<int>(reinterpret_cast<uintptr_t>(c.icon)))
            << "the box shows icon " << seen.icon;
        EXPECT_EQ(answer, c.answer);
    }
}

// One dialog's Save: what is set in its controls, and how the table shows it was stored.
struct SaveCase {
    const char* name;
    std::function<bool()> run;          // opens the dialog modally; true when it was saved
    std::function<void()> before;       // the slot's rows before
    std::function<void(HWND)> edit;     // changes the controls (from another thread)
    std::function<bool()> stored;       // every changed row holds its new value
    std::function<bool()> untouched;    // every row still holds its old value
};

class SettingsSaveWindowsTest : public testing::TestWithParam<int> {};

constexpr int kSlot = 5;

void SetCheck(HWND dialog, int id, bool on) {
    ::SendDlgItemMessageA(dialog, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

const SaveCase kSaveCases[] = {
    {"synchronisation_settings",
     [] { return win32gui::RunSyncSettingsDialog(::GetModuleHandleA(nullptr), nullptr); },
     [] {
         g_settingsSlot = kSlot;
         g_settingsTitle = "Synchronization settings(VEL-Nori[A1B2C3])";
         g_setDest[kSlot] = kDestFile;
         g_setClearMemory[kSlot] = '0';
         g_setRecordDelim[kSlot] = '4';
         g_setOpt1033[kSlot] = '1';
         g_setPrefix.Set(kSlot, "");
         g_setPath.Set(kSlot, "c:\\myData\\sn_timestamp.txt");
     },
     [](HWND dialog) {
         SetCheck(dialog, IDC_DEST_FILE, false);
         SetCheck(dialog, IDC_DEST_NOTEPAD, true);
         SetCheck(dialog, IDC_CLEAR_MEMORY, true);
         ::SendDlgItemMessageA(dialog, IDC_RECORD_DELIM, CB_SETCURSEL, 2, 0);
         ::SetDlgItemTextA(dialog, IDC_PREFIX, "#");
         ::SetDlgItemTextA(dialog, IDC_PATH, "c:\\elsewhere\\out.txt");
     },
     [] {
         return g_setDest[kSlot] == kDestNotepad && g_setClearMemory[kSlot] == '1' && g_setRecordDelim[kSlot] == '2' &&
                g_setOpt1033[kSlot] == '0' && g_setPrefix.Get(kSlot) == "#" &&
                g_setPath.Get(kSlot) == "c:\\elsewhere\\out.txt";
     },
     [] {
         return g_setDest[kSlot] == kDestFile && g_setClearMemory[kSlot] == '0' && g_setRecordDelim[kSlot] == '4' &&
                g_setOpt1033[kSlot] == '1' && g_setPrefix.Get(kSlot).empty() &&
                g_setPath.Get(kSlot) == "c:\\myData\\sn_timestamp.txt";
     }},
    {"program_settings",
     [] { return win32gui::RunProgramSettingsDialog(::GetModuleHandleA(nullptr), nullptr); },
     [] {
         g_setBtInterval[kCommonSlot] = '0';
         g_setBtLog[kCommonSlot] = '0';
     },
     [](HWND dialog) {
         ::SendDlgItemMessageA(dialog, IDC_BT_INTERVAL, CB_SETCURSEL, 2, 0);
         SetCheck(dialog, IDC_BT_LOG, true);
     },
     [] { return g_setBtInterval[kCommonSlot] == '2' && g_setBtLog[kCommonSlot] == '1'; },
     [] { return g_setBtInterval[kCommonSlot] == '0' && g_setBtLog[kCommonSlot] == '0'; }},
};

// While a synchronisation copies the slot (it holds the rows' lock), a Save waits: the copy
// is all old or all new, never half of each.
TEST_P(SettingsSaveWindowsTest, ASaveWaitsForACopyOfTheRowsInProgress) {
    const SaveCase& c = kSaveCases[GetParam()];
    c.before();
    const DWORD thread = ::GetCurrentThreadId();
    bool answeredWhileHeld = true, untouchedWhileHeld = false, openWhileHeld = false;
    std::thread user([&] {
        HWND dialog = WaitForDialog(thread);
        if (!dialog) return;
        c.edit(dialog);
        {
            std::lock_guard copy(SettingsRowsLock());
            // The click is carried out on the dialog's thread, where a Save takes a few
            // milliseconds: given a second, it must still be waiting for the lock.
            DWORD_PTR ignored = 0;
            answeredWhileHeld = ::SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL,
                                                      1000, &ignored) != 0;
            untouchedWhileHeld = c.untouched();
            openWhileHeld = ::IsWindowVisible(dialog) != FALSE;
        }
        // Whatever happened, the dialog is not left open.
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (::IsWindow(dialog) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::IsWindow(dialog)) ::PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    const bool saved = c.run();
    user.join();
    EXPECT_FALSE(answeredWhileHeld) << "the Save finished while a copy was being taken";
    EXPECT_TRUE(untouchedWhileHeld) << "rows changed while a copy was being taken";
    EXPECT_TRUE(openWhileHeld);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(c.stored()) << "every row saved once the copy was done";
}

INSTANTIATE_TEST_SUITE_P(Dialogs, SettingsSaveWindowsTest, testing::Range(0, static_cast<int>(std::size(kSaveCases))),
                         [](const testing::TestParamInfo<int>& info) { return std::string(kSaveCases[info.param].name); });

// Runs `run` (a dialog, modally) on this thread while `user` acts on the dialog it shows
// from another; the dialog is cancelled afterwards whatever `user` did.
void WithDialog(const std::function<void()>& run, const std::function<void(HWND)>& user) {
    const DWORD thread = ::GetCurrentThreadId();
    std::thread other([&] {
        HWND dialog = WaitForDialog(thread);
        if (!dialog) return;
        user(dialog);
        if (::IsWindow(dialog)) ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    run();
    other.join();
}

std::wstring EditText(HWND control) {
    wchar_t text[512] = {};
    ::SendMessageW(control, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
    return text;
}

// A destination path in scripts beyond the ANSI code page is shown, typed and stored as it is.
TEST(SettingsDialogsWindowsTest, APathInAnotherScriptIsShownAndStoredAsItIs) {
    const std::string shown = "c:\\Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87\\sn_timestamp.txt";            // c:\Zażółć\...
    const std::string typed = "c:\\Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe7\x8e\x8b\\out.txt";     // c:\Zażółć 王\out.txt
    g_settingsSlot = kSlot;
    g_settingsTitle = "Synchronization settings(VEL-Nori[A1B2C3])";
    g_setPath.Set(kSlot, shown);
    std::wstring seen;
    bool saved = false;
    WithDialog([&] { saved = win32gui::RunSyncSettingsDialog(::GetModuleHandleA(nullptr), nullptr); },
               [&](HWND dialog) {
                   HWND path = ::GetDlgItem(dialog, IDC_PATH);
                   seen = EditText(path);
                   ::SendMessageW(path, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"c:\\Za\u017c\u00f3\u0142\u0107 \u738b\\out.txt"));
                   DWORD_PTR ignored = 0;
                   ::SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL, 10000, &ignored);
               });
    EXPECT_EQ(seen, L"c:\\Za\u017c\u00f3\u0142\u0107\\sn_timestamp.txt");
    EXPECT_TRUE(saved);
    EXPECT_EQ(g_setPath.Get(kSlot), typed);
}

// The interval's box takes digits only.
TEST(SettingsDialogsWindowsTest, TheIntervalBoxTakesDigitsOnly) {
    std::wstring typed;
    WithDialog([] { win32gui::RunProgramSettingsDialog(::GetModuleHandleA(nullptr), nullptr); },
               [&](HWND dialog) {
                   COMBOBOXINFO combo{};
                   combo.cbSize = sizeof combo;
                   if (!::GetComboBoxInfo(::GetDlgItem(dialog, IDC_BT_INTERVAL), &combo) || !combo.hwndItem) return;
                   ::SendMessageW(combo.hwndItem, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
                   for (wchar_t c : std::wstring(L"1x5 -s")) ::SendMessageW(combo.hwndItem, WM_CHAR, c, 0);
                   typed = EditText(combo.hwndItem);
               });
    EXPECT_EQ(typed, L"15");
}

// Each settings dialog opens in the middle of the window that opened it.
TEST(SettingsDialogsWindowsTest, EachDialogOpensCentredOnItsOwner) {
    const std::function<bool(HWND)> dialogs[] = {
        [](HWND owner) { return win32gui::RunSyncSettingsDialog(::GetModuleHandleA(nullptr), owner); },
        [](HWND owner) { return win32gui::RunProgramSettingsDialog(::GetModuleHandleA(nullptr), owner); },
    };
    g_settingsSlot = kSlot;
    // Within the smallest screen Wine may report (1024 x 768), so that no dialog is pushed back
    // into the screen.
    HWND owner = ::CreateWindowExW(0, L"STATIC", L"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 90, 700, 560, nullptr,
                                   nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner, nullptr);
    for (size_t i = 0; i < std::size(dialogs); ++i) {
        SCOPED_TRACE(i);
        RECT rect{}, outer{};
        WithDialog([&] { dialogs[i](owner); },
                   [&](HWND dialog) {
                       ::GetWindowRect(dialog, &rect);
                       ::GetWindowRect(owner, &outer);
                   });

        EXPECT_LE(std::abs((rect.left + rect.right) - (outer.left + outer.right)), 2);
        EXPECT_LE(std::abs((rect.top + rect.bottom) - (outer.top + outer.bottom)), 2);
    }
    ::DestroyWindow(owner);
}

struct TitledSearch {
    const wchar_t* title;
    HWND window = nullptr;
};

BOOL CALLBACK FindTitledDialog(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<TitledSearch*>(context);
    wchar_t name[32] = {}, title[128] = {};
    if (::GetClassNameW(window, name, 32) > 0 && std::wstring(name) == L"#32770" && ::IsWindowVisible(window) &&
        ::GetWindowTextW(window, title, 128) > 0 && std::wstring(title) == search->title) {
        search->window = window;
        return FALSE;
    }
    return TRUE;
}

// The dialog captioned `title` that `thread` shows, waited for.
HWND WaitForDialogTitled(DWORD thread, const wchar_t* title) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        TitledSearch search{title};
        ::EnumThreadWindows(thread, &FindTitledDialog, reinterpret_cast<LPARAM>(&search));
        if (search.window) return search.window;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// Browse opens the common dialog in the folder of the destination path, named in another
// script.
TEST(FileChoiceWindowsTest, BrowseOpensInTheFolderOfThePath) {
    TempFolder root;
    const std::string folder = root.File("Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe7\x8e\x8b");
    ASSERT_TRUE(platform::CreatePrivateFolder(folder));
    g_settingsSlot = kSlot;
    g_settingsTitle = "Synchronization settings(VEL-Nori[A1B2C3])";
    g_setPath.Set(kSlot, JoinPath(folder, "lines.txt"));
    const DWORD thread = ::GetCurrentThreadId();
    std::wstring shown;
    WithDialog([] { win32gui::RunSyncSettingsDialog(::GetModuleHandleA(nullptr), nullptr); },
               [&](HWND dialog) {
                   ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_BROWSE, BN_CLICKED),
                                  reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDC_BROWSE)));
                   HWND browse = WaitForDialogTitled(thread, L"Browse");
                   if (!browse) return;
                   // The dialog settles on its folder as it shows; asked until it names one.
                   const auto end = Clock::now() + std::chrono::seconds(30);
                   while (shown.empty() && Clock::now() < end) {
                       wchar_t path[MAX_PATH] = {};
                       DWORD_PTR length = 0;
                       ::SendMessageTimeoutW(browse, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(path),
                                             SMTO_NORMAL, 5000, &length);
                       shown = path;
                       if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   }
                   ::PostMessageW(browse, WM_COMMAND, IDCANCEL, 0);
                   const auto closed = Clock::now() + std::chrono::seconds(30);
                   while (::IsWindow(browse) && Clock::now() < closed)
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
               });
    EXPECT_EQ(platform::Utf8(shown), folder);
}

// Where the Save and Browse dialogs start: the folder of a path, and the output folder of
// the common settings (c:\myData for the template).
TEST(FileChoiceWindowsTest, DialogsStartInThePathsFolderOrTheOutputFolder) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"c:\\myData\\sn_timestamp.txt", "c:\\myData"}, {"c:\\out.txt", "c:\\"},
        {"d:/exports/day.txt", "d:/exports"},           {"out.txt", ""},
        {"\\\\server\\share\\x.txt", "\\\\server\\share"},
    };
    for (const auto& c : cases) EXPECT_EQ(win32gui::FolderOfPath(c.path), c.folder) << c.path;
    g_setPath.Set(kCommonSlot, "c:\\myData\\sn_timestamp.txt");
    EXPECT_EQ(win32gui::OutputFolder(), "c:\\myData");
    g_setPath.Set(kCommonSlot, "e:\\Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87\\lines.txt");
    EXPECT_EQ(win32gui::OutputFolder(), "e:\\Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87");
    g_setPath.Set(kCommonSlot, "lines.txt");
    EXPECT_EQ(win32gui::OutputFolder(), "c:\\myData");
}

}  // namespace

int main(int argc, char** argv) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
