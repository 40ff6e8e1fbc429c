// pendra.exe's "Download history" dialog over a real archive, in this process's own window
// under Wine: the rows, the filter as one types, and "Save lines as...".
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/HistoryTexts.h"
#include "platform/windows/WideText.h"
#include "support/TempFolder.h"
#include "tests/archive/ArchiveFixture.h"
#include "win32gui/HistoryDialog.h"
#include "win32gui/resource.h"

namespace {
constexpr int64_t kNow = 1709647629;  // 2024-03-05, after every download below

std::string Utf8(const std::wstring& text) { return platform::Narrow(text, CP_UTF8); }
std::wstring Wide(const std::string& text) { return platform::Widen(text, CP_UTF8); }

// The buffer starts zeroed, so a cell that cannot be read comes back as an empty string. Text
// beyond 511 characters is cut.
std::string Cell(HWND list, int row, int column) {
    wchar_t text[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 512;
    ::SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return Utf8(text);
}

using Row = std::array<std::string, kHistoryColumns>;

// Opens the dialog over an archive of four example downloads and works it by sending messages
// straight to its windows, so no message loop is needed. The hooks are globals that take the place
// of message boxes and the file picker; SetUp installs the first before a dialog exists, and
// TearDown clears both because they capture the fixture or a test's locals.
class HistoryDialogWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        archive_ = std::make_unique<SqliteRecordArchive>(folder_.path(), kNow);
        win32gui::historyMessageHook = [this](const std::string& text) { messages_.push_back(text); };
        ASSERT_TRUE(ArchiveHistoryExample(*archive_, "notepad", "c:\\myData\\FF0001.txt"));
    }
    void TearDown() override {
        // The dialog goes first, while the archive it was given still exists. The handle is null
        // when a test has already destroyed it.
        if (dialog_) ::DestroyWindow(dialog_);
        win32gui::historyMessageHook = nullptr;
        win32gui::historySaveHook = nullptr;
    }

    // The dialog gets a bare pointer, so the archive has to outlive it. The check is an EXPECT
    // because ASSERT macros need a function that returns void.
    HWND Open(SqliteRecordArchive* archive) {
        dialog_ = win32gui::CreateHistoryDialog(::GetModuleHandleW(nullptr), nullptr, archive);
        EXPECT_NE(dialog_, nullptr) << "error " << ::GetLastError();
        list_ = ::GetDlgItem(dialog_, IDC_HISTORY_LIST);
        return dialog_;
    }
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        const int n = static_cast<int>(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
        for (int r = 0; r < n; ++r) {
            Row row;
            for (int c = 0; c < kHistoryColumns; ++c) row[c] = Cell(list_, r, c);
            rows.push_back(row);
        }
        return rows;
    }
    int SelectedRow() const {
        // The search starts before the first row because of the -1, and the result is -1 when no
        // row is selected.
        return static_cast<int>(::SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    }
    // Changes just the bits named in stateMask. The tests count on the row selected before losing
    // its selection.
    void SelectRow(int row) const {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        ::SendMessageW(list_, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&item));
    }
    bool SaveEnabled() const { return ::IsWindowEnabled(::GetDlgItem(dialog_, IDC_HISTORY_SAVE)) != FALSE; }
    // A click on "Save lines as...", as the button sends it.
    void ClickSave() const {
        // The message below goes to the dialog directly and would arrive even with the button
        // disabled, which no real click could do. A failure here leaves this helper, not the
        // calling test.
        ASSERT_TRUE(SaveEnabled());
        ::SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_HISTORY_SAVE, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(dialog_, IDC_HISTORY_SAVE)));
    }

    TempFolder folder_;
    TempFolder home_;
    // Declared after the folders, so it is destroyed before them and the database is closed by the
    // time its folder is removed.
    std::unique_ptr<SqliteRecordArchive> archive_;
    std::vector<std::string> messages_;
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
};

TEST_F(HistoryDialogWindowsTest, ListsTheDownloadsNewestFirstInTheTemplatesSize) {
    Open(archive_.get());
    wchar_t title[64] = {};
    ::GetWindowTextW(dialog_, title, 64);
    EXPECT_EQ(Utf8(title), "Download history");
    for (int c = 0; c < kHistoryColumns; ++c) {
        wchar_t text[64] = {};
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT;
        column.pszText = text;
        column.cchTextMax = 64;
        ASSERT_TRUE(::SendMessageW(list_, LVM_GETCOLUMNW, c, reinterpret_cast<LPARAM>(&column)));
        EXPECT_EQ(Utf8(text), kHistoryTitles[c]);
    }
    const std::vector<Row> expected = {
        {"2024-03-04 16:05:00", "VEL-Tamo[FF0001]", "3", "0", "File c:\\myData\\FF0001.txt", "transfer failed"},
        {"2024-03-03 11:45:00", "VEL-Tamo[FF0001]", "1", "0", "NotePad notepad", "ok, pushed record"},
        {"2024-03-02 10:30:00", "QVBAA1B2C3[A1B2C3]", "3", "2",
         "File /home/me/myData/2024_03/A1B2C3_20240305140709.txt", "ok, erased"},
        {"2024-03-01 09:15:00", "QVBAA1B2C3[A1B2C3]", "2", "0",
         "File /home/me/myData/2024_03/A1B2C3_20240305140709.txt", "ok"},
    };
    EXPECT_EQ(Rows(), expected);
    EXPECT_TRUE(messages_.empty());
    // The newest is selected, so "Save lines as..." can be used at once.
    EXPECT_EQ(SelectedRow(), 0);
    EXPECT_TRUE(SaveEnabled());
    // The template's 460 x 220 dialog units.
    RECT client, units{0, 0, 460, 220};
    ::GetClientRect(dialog_, &client);
    ::MapDialogRect(dialog_, &units);
    // MapDialogRect scales by the dialog's own font, so the expected size follows the font in use
    // instead of being fixed in pixels.
    EXPECT_EQ(client.right - client.left, units.right);
    EXPECT_EQ(client.bottom - client.top, units.bottom);
}

TEST_F(HistoryDialogWindowsTest, TheFilterNarrowsTheListAsOneTypes) {
    Open(archive_.get());
    SelectRow(2);  // the erased Nori download
    // Remembered by time, since the row number changes: once "qvb" hides the two newer downloads,
    // row 2 becomes row 0.
    const std::string selectedTime = Cell(list_, 2, kHistoryTime);
    HWND filter = ::GetDlgItem(dialog_, IDC_HISTORY_FILTER);
    struct Step {
        const char* text;
        std::vector<std::string> times;  // of the rows left, in order
    };
    // The steps run in order on one dialog, and the selection carries over from each to the next.
    // "qvbax" matches nothing, so the empty text after it also shows that the full list comes
    // back.
    const Step steps[] = {
        {"qvb", {"2024-03-02 10:30:00", "2024-03-01 09:15:00"}},  // either case
        {"qvba", {"2024-03-02 10:30:00", "2024-03-01 09:15:00"}},
        {"qvbax", {}},
        {"", {"2024-03-04 16:05:00", "2024-03-03 11:45:00", "2024-03-02 10:30:00", "2024-03-01 09:15:00"}},
        {" Tamo ", {"2024-03-04 16:05:00", "2024-03-03 11:45:00"}},  // the shown name, spaces trimmed
    };
    for (const Step& step : steps) {
        ::SetWindowTextW(filter, Wide(step.text).c_str());  // EN_CHANGE, as typing sends it
        std::vector<std::string> times;
        for (const Row& row : Rows()) times.push_back(row[kHistoryTime]);
        EXPECT_EQ(times, step.times) << step.text;
        // Save has to follow the selection, also when the filter has just removed the selected
        // row.
        EXPECT_EQ(SaveEnabled(), SelectedRow() >= 0) << step.text;
        // Checked at this step because the list has been filtered twice by then with the download
        // still in it; the next step hides it.
        if (std::string(step.text) == "qvba") {
            ASSERT_GE(SelectedRow(), 0);
            EXPECT_EQ(Cell(list_, SelectedRow(), kHistoryTime), selectedTime)
                << "the selected download stays selected while it is listed";
        }
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(HistoryDialogWindowsTest, SaveLinesWritesTheDownloadsLinesByteForByte) {
    Open(archive_.get());
    const std::string target = home_.File("again.txt");
    WriteBytes(target, std::vector<uint8_t>(100, 'x'));  // longer than the lines: replaced whole
    std::vector<std::string> suggested;
    // Stands in for the file picker: the returned path is the user's choice, and an empty optional
    // means the picker was cancelled.
    win32gui::historySaveHook = [&](const std::string& name) -> std::optional<std::string> {
        suggested.push_back(name);
        return target;
    };
    struct Case {
        int row;
        std::string lines;
    };
    // The first text has its length given because a zero byte inside would otherwise end it. It
    // also mixes 0xFF, a tab and both kinds of line end, which a text conversion could change. Row
    // 1 comes last so that the file is left holding PUSH1 for the check after the cancelled save.
    const Case cases[] = {
        {0, std::string("P|A\xFF|\0|S\r\n", 11) + "P|B\tC|S\n"},
        {2, "4901234567894\r\n12345\r\n777\r\n"},
        {1, "PUSH1\r\n"},
    };
    for (const Case& c : cases) {
        SelectRow(c.row);
        ClickSave();
        const std::vector<uint8_t> bytes = ReadBytes(target);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.lines) << c.row;
    }
    ASSERT_EQ(suggested.size(), 3u);
    // rfind with position 0 matches at the start only, so this tests for a prefix.
    EXPECT_EQ(suggested[0].rfind("download-", 0), 0u) << suggested[0];
    EXPECT_TRUE(messages_.empty());

    // Cancelled: nothing written.
    win32gui::historySaveHook = [](const std::string&) { return std::optional<std::string>(); };
    // A different row from the one saved last: had the cancelled save written anyway, the file
    // would no longer hold PUSH1.
    SelectRow(0);
    ClickSave();
    const std::vector<uint8_t> bytes = ReadBytes(target);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "PUSH1\r\n");

    // A folder that does not exist: a message, nothing made.
    const std::string nowhere = home_.File("no-such-folder\\lines.txt");
    win32gui::historySaveHook = [&](const std::string&) { return std::optional<std::string>(nowhere); };
    ClickSave();
    // Exactly one message, and it belongs to this save, since the list was still empty after the
    // successful ones.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("Cannot write " + nowhere, 0), 0u) << messages_[0];
    EXPECT_FALSE(FileExists(nowhere));
}

TEST_F(HistoryDialogWindowsTest, AnArchiveThatCannotBeReadIsAMessageAndAnEmptyList) {
    TempFolder blocked;
    // A folder under the database's file name cannot be opened as a database, which makes the
    // archive unreadable whatever the user's rights.
    ASSERT_TRUE(std::filesystem::create_directory(blocked.File(SqliteRecordArchive::kFileName)));
    SqliteRecordArchive unreadable(blocked.path(), kNow);
    Open(&unreadable);
    EXPECT_EQ(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 0);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("download archive"), std::string::npos) << messages_[0];
    EXPECT_FALSE(SaveEnabled());
    ::DestroyWindow(dialog_);
    // The dialog is destroyed inside the test because its archive is a local, gone before TearDown
    // runs. Clearing the handle keeps TearDown from destroying it a second time.
    dialog_ = nullptr;
}

}  // namespace

// The test has its own main because the list view's window class has to be registered before a
// dialog that contains one can be created.
int main(int argc, char** argv) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
