// The extended list view: row values, Ctrl+C text and its veto, Ctrl+A, the
// colours a subscriber chooses and the focus frame, read back from the
// painted widget.

#include "ui/list_ctrl_ex.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QTest>

#include "support/log_capture.h"
#include "ui/qt_printers.h"

namespace {

using Rows = std::vector<std::vector<QString>>;

// Drives a CListCtrlEx through its public calls, keystrokes sent by QTest and grabs of its
// viewport, then compares item data, clipboard text, selection and pixel colours with fixed
// expectations. The fixture gives every test a 400x300 list with four 60-pixel columns named C0 to
// C3, and puts a known text on the clipboard so a test can tell whether Ctrl+C wrote anything.
// Fill and SelectRows build the rows and a multi-row selection. The copy cases run as one
// parameterised suite, and two free functions act as message subscribers: one vetoes the copy, the
// other chooses colours.
class ListCtrlExTest : public testing::Test {
  protected:
    void SetUp() override {
        list_.resize(400, 300);
        for (int column = 0; column < 4; ++column) {
            list_.InsertColumn(column, QStringLiteral("C%1").arg(column), 60);
        }
        // The veto test expects this text to survive, while the no-selection copy case expects it
        // replaced by an empty text, so the two cases tell a write from no write.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }

    void Fill(const Rows& rows) {
        for (const auto& cells : rows) {
            // Each row's item value is 100 plus its number of cells, so a four-cell row gets 104.
            // The row index that InsertItem returns is where the other cells go, and cells[0] is
            // read unchecked, so every row passed needs at least one cell.
            const int row = list_.InsertItem(list_.GetItemCount(), 0, cells[0], 100 + cells.size());
            for (size_t column = 1; column < cells.size(); ++column) {
                list_.SetItemText(row, static_cast<int>(column), cells[column]);
            }
        }
    }

    void SelectRows(const std::vector<int>& rows) {
        // Multiple selection is switched on before rows are added to the selection model, so the
        // list is in the mode where several rows can be chosen when Ctrl+C or Ctrl+A arrives.
        list_.SetSingleSelection(false);
        for (const int row : rows) {
            // Select|Rows marks the whole row from its first cell. The order of `rows` is kept as
            // given, which lets the row-order case select 2, 0, 1 and still expect the rows in
            // list order.
            list_.selectionModel()->select(list_.model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    // Reads the clipboard as plain text. After a veto it still holds the sentinel that SetUp
    // wrote.
    static QString Clipboard() { return QGuiApplication::clipboard()->text(); }

    CListCtrlEx list_;
};

TEST_F(ListCtrlExTest, RowsKeepTheirValues) {
    EXPECT_EQ(list_.InsertItem(0, 0, QStringLiteral("a"), 7), 0);
    // Inserting at 0 again pushes "a" down to row 1. The 40-bit value checks that item data is
    // held wider than 32 bits.
    EXPECT_EQ(list_.InsertItem(0, 0, QStringLiteral("b"), 0xFFFFFFFFFFull), 0);
    EXPECT_EQ(list_.InsertItem(99, 0, QStringLiteral("c"), 9), 2);       // past the end: appended
    EXPECT_EQ(list_.InsertItem(1, 2, QStringLiteral("cell"), 1234), 1);  // a cell; value ignored
    // A cell of row 5 fails with -1 because only three rows exist, and a negative row fails the
    // same way.
    EXPECT_EQ(list_.InsertItem(5, 1, QStringLiteral("x")), -1);
    EXPECT_EQ(list_.InsertItem(-1, 0, QStringLiteral("x")), -1);

    // After the inserts above, the rows read b, a, c.
    EXPECT_EQ(list_.GetItemData(0), 0xFFFFFFFFFFull);
    EXPECT_EQ(list_.GetItemData(1), 7u);
    EXPECT_EQ(list_.GetItemData(2), 9u);
    EXPECT_EQ(list_.GetItemText(1, 2), QStringLiteral("cell"));
    // A row past the end reads as 0 instead of failing.
    EXPECT_EQ(list_.GetItemData(42), 0u);

    // Deleting row 0 moves "a" up, so its value 7 is now read at row 0.
    EXPECT_TRUE(list_.DeleteItem(0));
    EXPECT_EQ(list_.GetItemData(0), 7u);
    list_.DeleteAllItems();
    EXPECT_EQ(list_.GetItemCount(), 0);
}

// One Ctrl+C case: the rows to fill, the rows to select in any order, and the exact clipboard text
// expected. `name` labels the instance.
struct CopyCase {
    const char* name;
    Rows rows;
    std::vector<int> selected;
    QString expected;
};

// Lets GoogleTest print a case by its name instead of dumping its fields.
void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.name;
}

// Joins the list fixture with the parameter interface, so each CopyCase runs against a fresh list
// and a fresh clipboard sentinel.
class ListCtrlExCopyTest : public ListCtrlExTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(ListCtrlExCopyTest, CtrlCPutsTheSelectedRowsOnTheClipboard) {
    const CopyCase& c = GetParam();
    Fill(c.rows);
    SelectRows(c.selected);
    LogCapture log;
    QTest::keyClick(&list_, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), c.expected);
    // The log line carries the number of copied rows, counted here as the CRLF line ends in the
    // expected text. Three copied rows give count=3, the buffer case that leaves its second row
    // out gives count=1, and the empty selection gives count=0.
    EXPECT_TRUE(
        log.Contains(QStringLiteral("making a CSV string of list items (count=%1) is done. ")
                         .arg(c.expected.count(QStringLiteral("\r\n")))
                         .toStdString()));
}

// One row as copied: its cells joined by commas and ended by CRLF, with the empty third cell still
// holding its place.
const QString kOneA = QStringLiteral("1,a,,x\r\n");

// The last argument names each instance after its case's name, so a failing case is reported by
// that name.
INSTANTIATE_TEST_SUITE_P(
    Csv, ListCtrlExCopyTest,
    testing::Values(CopyCase{"ThreeRowsInRowOrder",
                             {{"1", "a", "", "x"}, {"1", "a", "", "x"}, {"1", "a", "", "x"}},
                             {2, 0, 1},
                             kOneA + kOneA + kOneA},
                    CopyCase{"OnlySelectedRows",
                             {{"1", "a", "b", "c"}, {"2", "d", "e", "f"}, {"3", "g", "h", "i"}},
                             {0, 2},
                             QStringLiteral("1,a,b,c\r\n3,g,h,i\r\n")},
                    // The separator is added only once the line holds text.
                    CopyCase{"EmptyFirstCellLosesItsSeparator",
                             {{"", "b", "", "d"}},
                             {0},
                             QStringLiteral("b,,d\r\n")},
                    CopyCase{"TextsAsShownWithoutQuoting",
                             {{"5%", "a,b", "\"q\"", "%s"}},
                             {0},
                             QStringLiteral("5%,a,b,\"q\",%s\r\n")},
                    CopyCase{"NoSelectionGivesAnEmptyText", {{"1", "a", "b", "c"}}, {}, QString()},
                    // Two rows reckon one 4096-byte block: the second long line no longer fits.
                    CopyCase{"RowsThatDoNotFitTheBufferAreLeftOut",
                             {{QString(3000, 'x'), "", "", ""}, {QString(3000, 'y'), "", "", ""}},
                             {0, 1},
                             QString(3000, 'x') + QStringLiteral(",,,\r\n")}),
    [](const testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

// Answers only the before-copy topic, writing 1 through argument1, which is used as a pointer to a
// 64-bit flag. Every other topic passes untouched.
void Veto(PublishedMessage* message) {
    if (message->topic == CListCtrlEx::kBeforeCopyToClipboardTopic) {
        *reinterpret_cast<uint64_t*>(message->argument1) = 1;
    }
}

TEST_F(ListCtrlExTest, AVetoLeavesTheClipboardUntouched) {
    Fill({{"1", "a", "b", "c"}});
    SelectRows({0});
    // The subscription is keyed by the name "veto". Unsubscribe with the same name removes it,
    // after which the same keystroke copies the row.
    list_.Subscribe("veto", Veto, nullptr, nullptr);
    QTest::keyClick(&list_, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), QStringLiteral("before"));

    list_.Unsubscribe("veto");
    QTest::keyClick(&list_, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), QStringLiteral("1,a,b,c\r\n"));
}

TEST_F(ListCtrlExTest, CtrlASelectsAllOnlyWithMultipleSelection) {
    Fill({{"1"}, {"2"}, {"3"}});
    // In the default single-selection mode Ctrl+A selects nothing.
    QTest::keyClick(&list_, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(list_.selectionModel()->selectedRows().isEmpty());

    list_.SetSingleSelection(false);
    QTest::keyClick(&list_, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(list_.selectionModel()->selectedRows().size(), 3);
}

// ToColor reads the low byte as red, so this value becomes QColor(0xA0, 0xC0, 0xE0), as the
// defaults test checks.
constexpr uint32_t kOddBackground = 0x00E0C0A0;  // 0x00BBGGRR
constexpr uint32_t kRedText = 0x000000FF;

// Odd rows get another background; column 1 of row 0 red text.
void Stripes(PublishedMessage* message) {
    // An appearance query carries the row in argument1, a pointer to the ItemAppearance to fill in
    // argument2, and the column in argument3.
    if (message->topic != CListCtrlEx::kQueryItemAppearanceTopic) {
        return;
    }
    auto* appearance = reinterpret_cast<CListCtrlEx::ItemAppearance*>(message->argument2);
    // Rows 1, 3 and so on get the odd background. Fields this subscriber leaves alone keep the
    // list's defaults.
    if (message->argument1 % 2 == 1) {
        appearance->backgroundColor = kOddBackground;
    }
    if (message->argument1 == 0 && message->argument3 == 1) {
        appearance->textColor = kRedText;
    }
}

TEST_F(ListCtrlExTest, AppearanceDefaultsToDarkGreyOnWhite) {
    Fill({{"1"}, {"2"}});
    const CListCtrlEx::ItemAppearance even = list_.QueryItemAppearance(0, 0);
    // Row 1 is an odd row, yet without a subscriber it gets the same defaults as row 0.
    const CListCtrlEx::ItemAppearance odd = list_.QueryItemAppearance(1, 3);
    EXPECT_EQ(even.textColor, 0x333333u);
    EXPECT_EQ(even.backgroundColor, 0xFFFFFFu);
    EXPECT_EQ(odd.textColor, 0x333333u);
    EXPECT_EQ(odd.backgroundColor, 0xFFFFFFu);
    EXPECT_EQ(CListCtrlEx::ToColor(kOddBackground), QColor(0xA0, 0xC0, 0xE0));

    const QImage image = list_.viewport()->grab().toImage();
    // A point three row heights below the top of row 1, which is two rows past the last filled
    // row, sampled in the empty area of column 2.
    const int belowRows = list_.rowViewportPosition(1) + 3 * list_.rowHeight(1);
    EXPECT_EQ(image.pixelColor(list_.columnViewportPosition(2) + 30, belowRows), Qt::white);
}

TEST_F(ListCtrlExTest, SubscribersPaintStripedRows) {
    Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
    list_.Subscribe("stripes", Stripes, nullptr, nullptr);
    // The query goes through the subscriber, so row 0 column 1 comes back red.
    EXPECT_EQ(list_.QueryItemAppearance(0, 1).textColor, kRedText);
    EXPECT_EQ(list_.QueryItemAppearance(1, 0).backgroundColor, kOddBackground);

    const QImage image = list_.viewport()->grab().toImage();
    // A point in an empty part of column 3 of each row.
    const auto background = [&](int row) {
        // +50 lands inside column 3's 60 pixels, and +1 keeps the sample just inside the row's top
        // edge.
        return image.pixelColor(list_.columnViewportPosition(3) + 50,
                                list_.rowViewportPosition(row) + 1);
    };
    EXPECT_EQ(background(0), Qt::white);
    EXPECT_EQ(background(1), QColor(0xA0, 0xC0, 0xE0));
    EXPECT_EQ(background(2), Qt::white);
    // The empty area below the rows keeps the list's own stripes.
    EXPECT_EQ(image.pixelColor(5, list_.rowViewportPosition(2) + 2 * list_.rowHeight(2) + 1),
              Qt::white);
}

TEST_F(ListCtrlExTest, TheFocusFrameCoversTheWholeRow) {
    Fill({{"1", "a", "b", "c"}, {"2", "d", "e", "f"}});
    list_.show();
    list_.activateWindow();
    // The style draws the focus frame only for an active window with focus. The ASSERT ends the
    // test if the window never becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&list_));
    list_.setFocus();
    list_.setAttribute(Qt::WA_KeyboardFocusChange);  // as after Tab: the style draws the frame
    // The current row without selection, so that the frame shows on white.
    list_.selectionModel()->setCurrentIndex(list_.model()->index(1, 0),
                                            QItemSelectionModel::NoUpdate);
    // The frame spans the whole row: from the left of column 0 to the last pixel of column 3, that
    // is column 3's position + 60 - 1.
    const QRect frame = list_.FocusFrameRect();
    EXPECT_EQ(frame.left(), list_.columnViewportPosition(0));
    EXPECT_EQ(frame.right(), list_.columnViewportPosition(3) + list_.columnWidth(3) - 1);
    EXPECT_EQ(frame.top(), list_.rowViewportPosition(1));

    const QImage image = list_.viewport()->grab().toImage();
    // Both ends of the row carry the frame, so does its top edge in the last column.
    const int middle = frame.center().y();
    EXPECT_NE(image.pixelColor(frame.left(), middle), Qt::white);
    EXPECT_NE(image.pixelColor(frame.right(), middle), Qt::white);
    EXPECT_NE(image.pixelColor(list_.columnViewportPosition(3) + 30, frame.top()), Qt::white);
    // Hides the window that was shown before the fixture's list goes away.
    list_.hide();
}

}  // namespace
