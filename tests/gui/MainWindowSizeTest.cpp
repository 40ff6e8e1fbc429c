// The main window's size: the template's size to start with but never more than the
// screen, resizable with the list and the log sharing the space and the buttons in their
// row, and columns that show their texts whole.
#include <QScreen>
#include <QStyle>
#include <QWindow>

#include <algorithm>

#include "gui/DialogUnits.h"
#include "support/TempFolder.h"
#include "tests/gui/GuiFixture.h"

namespace {
// The buttons in their order from left to right in the template.
const char* const kRowOrder[] = {"syncSelected", "syncAll", "settingAll", "refresh", "programSettings", "clearLog"};

QRect Available(const QWidget& window) { return window.screen()->availableGeometry(); }

// The font at the given scale, for windows created while it is the application's font.
class ScaledApplicationFont {
public:
    explicit ScaledApplicationFont(double scale) : saved_(QApplication::font()) {
        QFont font = saved_;
        font.setPointSizeF(saved_.pointSizeF() * scale);
        QApplication::setFont(font);
    }
    ~ScaledApplicationFont() { QApplication::setFont(saved_); }

private:
    QFont saved_;
};
}  // namespace

using MainWindowSizeTest = GuiTest;

TEST_F(MainWindowSizeTest, OpensAtTheTemplateSizeButNeverLargerThanTheScreen) {
    for (double scale : {1.0, 0.6, 2.5}) {
        ScaledApplicationFont font(scale);
        MainWindow window;
        const DialogUnits du(window.font());
        const QSize templateSize = du.Size(530, 242);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QRect room = Available(window);
        const QSize inside = room.size().shrunkBy(window.windowHandle()->frameMargins());
        EXPECT_EQ(window.size(), templateSize.boundedTo(inside)) << "font scale " << scale;
        EXPECT_TRUE(room.contains(window.frameGeometry())) << "font scale " << scale;
        if (scale == 2.5) {
            EXPECT_GT(templateSize.width(), room.width()) << "the case shows the bound";
        }
        for (const char* name : kRowOrder) {
            auto* button = window.findChild<QPushButton*>(name);
            EXPECT_TRUE(window.rect().contains(button->geometry())) << name << " at font scale " << scale;
        }
    }
}

TEST_F(MainWindowSizeTest, ListAndLogShareTheSpaceAndTheButtonsStayInTheirRow) {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    const DialogUnits du(window_->font());
    const QSize templateSize = du.Size(530, 242);
    const QSize sizes[] = {templateSize, templateSize + QSize(300, 160), window_->minimumSize(),
                           QSize(templateSize.width() - 40, templateSize.height())};
    ASSERT_LT(window_->minimumSize().width(), templateSize.width()) << "the window can be made narrower";
    for (const QSize& size : sizes) {
        window_->resize(size);
        ASSERT_TRUE(WaitUntil([&] { return window_->size() == size; })) << size.width() << "x" << size.height();
        QApplication::processEvents();
        const QRect list = window_->deviceTable()->geometry();
        const QRect log = window_->logPane()->geometry();
        const int extraWidth = size.width() - templateSize.width();
        const int extraHeight = size.height() - templateSize.height();
        const auto where = ::testing::Message() << "at " << size.width() << "x" << size.height();
        // The panes keep their margins and share what the window has more or less.
        EXPECT_EQ(list.left(), du.X(8)) << where;
        EXPECT_EQ(window_->width() - (log.right() + 1), templateSize.width() - du.X(520)) << where;
        EXPECT_LE(std::abs((list.width() - du.X(257)) - (log.width() - du.X(248))), 1) << where;
        EXPECT_EQ((list.width() - du.X(257)) + (log.width() - du.X(248)), extraWidth) << where;
        EXPECT_EQ(list.height(), du.Y(206) + extraHeight) << where;
        EXPECT_EQ(log.height(), list.height()) << where;
        // One row of buttons under the panes, in the template's order, none on another.
        int previousRight = -1;
        for (const char* name : kRowOrder) {
            const QRect button = Button(name)->geometry();
            EXPECT_EQ(button.top(), du.Y(217) + extraHeight) << name << " " << where;
            EXPECT_GT(button.top(), list.bottom()) << name << " " << where;
            EXPECT_GT(button.left(), previousRight) << name << " " << where;
            EXPECT_LE(button.right(), window_->width()) << name << " " << where;
            EXPECT_GE(button.width(), std::min(Button(name)->sizeHint().width(), du.X(76)))
                << name << " shows its text " << where;
            previousRight = button.right();
        }
        if (size == templateSize) {
            EXPECT_EQ(Button("syncSelected")->geometry(), du.Rect(7, 217, 78, 18)) << "the template's place";
            EXPECT_EQ(Button("clearLog")->geometry(), du.Rect(442, 217, 78, 18)) << "the template's place";
        }
    }
}

TEST_F(MainWindowSizeTest, ColumnsShowTheirTextsWholeAndTheLastFillsTheHeader) {
    ConnectCollector(200, "QVAA000200");
    ASSERT_TRUE(WaitUntil([&] { return window_->deviceTable()->rowCount() == 1; }));
    dlg_->deviceList.SetCell(0, kColumnStatus, "Synchronizing");
    window_->show();
    QTableWidget* list = window_->deviceTable();
    ASSERT_TRUE(WaitUntil([&] { return list->item(0, kColumnStatus)->text() == "Synchronizing"; }));
    const QFontMetrics metrics(list->font());
    const int margins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    for (int c = 0; c < kColumnCount; ++c) {
        const QString text = list->item(0, c)->text();
        EXPECT_GE(list->columnWidth(c), metrics.horizontalAdvance(text) + margins) << text.toStdString();
        EXPECT_GE(list->columnWidth(c), list->horizontalHeader()->sectionSizeHint(c)) << "title of column " << c;
    }
    EXPECT_EQ(list->item(0, kColumnPort)->text(), "COM200");
    // In a list wide enough for all of them, the last column takes the rest.
    for (int wider : {300, 500}) {
        window_->resize(DialogUnits(window_->font()).Size(530, 242) + QSize(wider, 0));
        QApplication::processEvents();
        EXPECT_EQ(list->horizontalHeader()->length(), list->viewport()->width()) << "the last column fills the header";
        EXPECT_GE(list->columnWidth(kColumnType), list->horizontalHeader()->sectionSizeHint(kColumnType));
    }
}

// A download's progress text widens its column while it is shown; once it is gone every
// column is back at its width, so the last (Type) is not left cut.
TEST_F(MainWindowSizeTest, ColumnsShrinkBackWhenALongTextIsGone) {
    ConnectCollector(201, "QVAA000201");
    QTableWidget* list = window_->deviceTable();
    ASSERT_TRUE(WaitUntil([&] { return list->rowCount() == 1; }));
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    std::vector<int> before;
    for (int c = 0; c < kColumnCount; ++c) before.push_back(list->columnWidth(c));
    const QString status = list->item(0, kColumnStatus)->text();

    dlg_->deviceList.SetCell(0, kColumnStatus, "Synchronizing 123456 of 999999 records");
    ASSERT_TRUE(WaitUntil([&] { return list->item(0, kColumnStatus)->text().startsWith("Synchronizing 1"); }));
    EXPECT_GT(list->columnWidth(kColumnStatus), before[kColumnStatus]) << "the progress text is shown whole";

    dlg_->deviceList.SetCell(0, kColumnStatus, status.toStdString());
    ASSERT_TRUE(WaitUntil([&] { return list->item(0, kColumnStatus)->text() == status; }));
    QApplication::processEvents();
    for (int c = 0; c < kColumnCount; ++c) EXPECT_EQ(list->columnWidth(c), before[c]) << "column " << c;
}

// The size, the place and the column widths the user chose come back at the next start,
// from a file of the window's own; a damaged file gives the template's layout.
TEST_F(MainWindowSizeTest, RemembersItsSizePlaceAndColumnWidthsInItsOwnFile) {
    TempFolder folder;
    const QString file = QString::fromStdString(folder.File("window.conf"));
    QSize defaultSize;
    QSize chosenSize;
    const QPoint chosenPlace(40, 50);
    int defaultVelWidth = 0;
    {
        MainWindow first;
        first.RestoreLayout(file);  // none yet: the template's layout
        first.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
        defaultSize = first.size();
        // Smaller than at first, so it fits the screen anywhere near the top left corner.
        chosenSize = (first.minimumSize() + defaultSize) / 2;
        ASSERT_NE(chosenSize, defaultSize);
        defaultVelWidth = first.deviceTable()->columnWidth(kColumnVel);
        first.resize(chosenSize);
        first.move(chosenPlace);
        first.deviceTable()->horizontalHeader()->resizeSection(kColumnVel, defaultVelWidth + 77);  // a drag
        ASSERT_TRUE(WaitUntil([&] { return first.size() == chosenSize && first.pos() == chosenPlace; }));
        first.close();
        first.SaveLayout();
    }
    ASSERT_TRUE(FileExists(folder.File("window.conf")));
    {
        MainWindow again;
        again.RestoreLayout(file);
        again.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
        EXPECT_EQ(again.size(), chosenSize);
        EXPECT_EQ(again.pos(), chosenPlace);
        EXPECT_EQ(again.deviceTable()->columnWidth(kColumnVel), defaultVelWidth + 77);
    }
    const std::string damaged = "[window]\ngeometry=@ByteArray(not a geometry)\ncolumns=abc, -5, 99999999, 12x\n";
    WriteBytes(folder.File("window.conf"), std::vector<uint8_t>(damaged.begin(), damaged.end()));
    MainWindow fresh;
    fresh.RestoreLayout(file);
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    EXPECT_EQ(fresh.size(), defaultSize);
    EXPECT_EQ(fresh.deviceTable()->columnWidth(kColumnVel), defaultVelWidth);
}
