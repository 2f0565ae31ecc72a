/*
 * A QTableWidget set up as a report list. Each row's 64-bit value is kept on the column-0 cell
 * under a private role, so it is inserted and removed together with that cell. Painting has two
 * layers: paintEvent lays striped bands over the whole viewport, then the delegate paints each
 * cell in colours it gets from QueryItemAppearance, which publishes a topic that subscribers
 * answer. Key presses go through PreTranslateMessage first; for Ctrl+C it publishes a veto topic,
 * then MakeCsvText builds the text of the selected rows and SaveToClipboard stores it.
 */
#include "ui/list_ctrl_ex.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>

#include "foundation/logger.h"
#include "ui/text_edge.h"

namespace {

// The role that holds the row value on the column-0 cell. GetItemData reads it back as 0 when
// either the cell or the value is missing.
constexpr int kRowValueRole = Qt::UserRole + 1;
constexpr const char* kShortcutFunction = "CListCtrlEx::PreTranslateMessage";
constexpr const char* kClipboardFunction = "CListCtrlEx::SaveToClipboard";

// Cells are owned by the table once set.
QTableWidgetItem* MakeCell(const QString& text) {
    auto cell = std::make_unique<QTableWidgetItem>(text);
    // Cells are enabled and selectable but not editable, which matches the NoEditTriggers setting
    // in the constructor.
    cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return cell.release();
}

}  // namespace

// Draws each cell in the colours the list's subscribers choose.
class CListCtrlEx::CItemDelegate : public QStyledItemDelegate {
  public:
    explicit CItemDelegate(CListCtrlEx& list) : QStyledItemDelegate(&list), list_(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // This runs for every cell painted, so each repaint publishes the appearance topic once
        // per painted cell.
        const ItemAppearance appearance = list_.QueryItemAppearance(index.row(), index.column());
        QStyleOptionViewItem cell(option);
        const QColor text = ToColor(appearance.textColor);
        cell.palette.setColor(QPalette::Text, text);
        cell.palette.setColor(QPalette::WindowText, text);
        // A selected cell keeps the style's highlight. Only an unselected cell gets the
        // subscriber's background, filled before the base class draws the text on top of it.
        if (!(option.state & QStyle::State_Selected)) {
            painter->fillRect(option.rect, ToColor(appearance.backgroundColor));
        }
        // The focus frame goes around the whole row (paintEvent), not one cell.
        cell.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, cell, index);
    }

  private:
    CListCtrlEx& list_;
};

CListCtrlEx::CListCtrlEx(QWidget* parent) : QTableWidget(parent) {
    setItemDelegate(new CItemDelegate(*this));  // owned by this widget (its parent)
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    verticalHeader()->hide();
    // Fixed, equal row heights let paintEvent compute its stripe bands from defaultSectionSize
    // alone.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // The rows and the empty area are painted in paintEvent.
    viewport()->setAutoFillBackground(false);
}

CListCtrlEx::~CListCtrlEx() {
    // All rows and their values are removed before the base class destructor runs.
    DeleteAllItems();
}

void CListCtrlEx::SetSingleSelection(bool single) {
    setSelectionMode(single ? QAbstractItemView::SingleSelection
                            : QAbstractItemView::ExtendedSelection);
}

int CListCtrlEx::InsertColumn(int column, const QString& heading, int width) {
    // An index below 0 becomes 0, and one past the end appends. For example, with 3 columns,
    // column 9 is inserted as column 3, and 3 is returned.
    column = std::clamp(column, 0, columnCount());
    insertColumn(column);
    setHorizontalHeaderItem(column, MakeCell(heading));
    setColumnWidth(column, width);
    return column;
}

int CListCtrlEx::InsertItem(int row, int subItem, const QString& text, uint64_t value) {
    // A non-zero sub-item never inserts a row, and the value argument is dropped in that case.
    if (subItem != 0) {
        return SetItemText(row, subItem, text);
    }
    if (row < 0) {
        return -1;
    }
    // Row 50 in a list of 4 rows becomes row 4, which appends the row.
    row = std::min(row, rowCount());
    insertRow(row);
    QTableWidgetItem* first = MakeCell(text);
    first->setData(kRowValueRole, QVariant::fromValue<qulonglong>(value));
    setItem(row, 0, first);
    return row;
}

int CListCtrlEx::SetItemText(int row, int subItem, const QString& text) {
    if (row < 0 || row >= rowCount() || subItem < 0 || subItem >= columnCount()) {
        return -1;
    }
    if (QTableWidgetItem* cell = item(row, subItem)) {
        cell->setText(text);
    } else {
        setItem(row, subItem, MakeCell(text));
    }
    return row;
}

QTableWidgetItem* CListCtrlEx::Cell(int row, int subItem) {
    if (row < 0 || row >= rowCount() || subItem < 0 || subItem >= columnCount()) {
        return nullptr;
    }
    if (QTableWidgetItem* cell = item(row, subItem)) {
        return cell;
    }
    // A cell without text gets an empty one here, so that an icon or tooltip has a cell to attach
    // to.
    setItem(row, subItem, MakeCell(QString()));
    return item(row, subItem);
}

int CListCtrlEx::SetItemIcon(int row, int subItem, const QIcon& icon) {
    QTableWidgetItem* cell = Cell(row, subItem);
    if (!cell) {
        return -1;
    }
    cell->setIcon(icon);
    return row;
}

int CListCtrlEx::SetItemToolTip(int row, int subItem, const QString& tip) {
    QTableWidgetItem* cell = Cell(row, subItem);
    if (!cell) {
        return -1;
    }
    cell->setToolTip(tip);
    return row;
}

QString CListCtrlEx::GetItemText(int row, int subItem) const {
    const QTableWidgetItem* cell = item(row, subItem);
    return cell ? cell->text() : QString();
}

uint64_t CListCtrlEx::GetItemData(int row) const {
    const QTableWidgetItem* first = item(row, 0);
    // toULongLong of a missing value gives 0, the same result as a row without a column-0 cell.
    return first ? first->data(kRowValueRole).toULongLong() : 0;
}

bool CListCtrlEx::SetItemData(int row, uint64_t value) {
    if (row < 0 || row >= rowCount()) {
        return false;
    }
    QTableWidgetItem* first = item(row, 0);
    if (!first) {
        // A row can lack its column-0 cell when only other columns were set. An empty cell is made
        // here to carry the value.
        first = MakeCell(QString());
        setItem(row, 0, first);
    }
    first->setData(kRowValueRole, QVariant::fromValue<qulonglong>(value));
    return true;
}

bool CListCtrlEx::DeleteItem(int row) {
    if (row < 0 || row >= rowCount()) {
        return false;
    }
    removeRow(row);
    return true;
}

void CListCtrlEx::DeleteAllItems() {
    // Columns stay; only the rows go, and their values with them.
    setRowCount(0);
}

void CListCtrlEx::SetRedraw(bool redraw) {
    // While updates are off the widget paints nothing. Switching them back on schedules one
    // repaint of the viewport.
    setUpdatesEnabled(redraw);
    if (redraw) {
        viewport()->update();
    }
}

bool CListCtrlEx::PreTranslateMessage(QKeyEvent* event) {
    // Key releases and keys pressed without Ctrl are left to the base class.
    if (event->type() != QEvent::KeyPress || !(event->modifiers() & Qt::ControlModifier)) {
        return false;
    }
    if (event->key() == Qt::Key_A) {
        // Returning false passes the key on to QTableWidget's own handling.
        if (selectionMode() == QAbstractItemView::SingleSelection) {
            return false;
        }
        selectAll();
        return true;
    }
    if (event->key() != Qt::Key_C) {
        return false;
    }
    uint64_t cancel = 0;
    // The flag's address travels as argument1. The flag is read right after Publish returns, so
    // only a subscriber that writes it during the call vetoes the copy.
    Publish(kBeforeCopyToClipboardTopic, reinterpret_cast<uintptr_t>(&cancel), 0, 0);
    if (cancel != 0) {
        // The table's own copy would put the current cell on the clipboard;
        // a vetoed copy must leave it untouched, so the key stops here.
        return true;
    }
    SaveToClipboard(MakeCsvText());
    return true;
}

QString CListCtrlEx::MakeCsvText() {
    const int rows = rowCount();
    // Capacity is counted in whole 4096-byte blocks, from 256 bytes per row of the whole list,
    // rounded down, plus one block. For example, 10 rows give (2560/4096+1)*4096 = 4096 bytes, and
    // 20 rows give (5120/4096+1)*4096 = 8192.
    const int capacity = (rows * kCopyBytesPerRow / kCopyBlockBytes + 1) * kCopyBlockBytes;
    SX_LOG_AS(kShortcutFunction,
              "INFO - start to make the CSV string with the list control that has %d items.\r\n",
              rows);
    QString text;
    int used = 0;
    int added = 0;
    const QModelIndexList selected = selectionModel()->selectedRows();
    std::vector<int> selectedRows;
    for (const QModelIndex& index : selected) {
        selectedRows.push_back(index.row());
    }
    // selectedRows comes in selection order. Sorting puts the lines in row order, whatever order
    // the rows were picked in.
    std::sort(selectedRows.begin(), selectedRows.end());
    for (const int row : selectedRows) {
        QString line;
        for (int column = 0; column < columnCount(); ++column) {
            if (!line.isEmpty()) {
                line += QLatin1Char(',');
            }
            // Empty cells add nothing while the line is still empty. For example, cells "", "a",
            // "" give "a," and not ",a,".
            line += GetItemText(row, column);
        }
        line += QStringLiteral("\r\n");
        // The buffer is reckoned in bytes of the ANSI code page, as it is held.
        const int length = static_cast<int>(QStringToAnsi(line).size());
        // A line is taken only while its byte length is below the remaining capacity, so at least
        // one byte always stays unused. The first line that does not fit ends the text, and later
        // rows are dropped even if they are shorter.
        if (length >= capacity - used) {
            break;
        }
        text += line;
        used += length;
        ++added;
    }
    SX_LOG_AS(kShortcutFunction,
              "INFO - making a CSV string of list items (count=%d) is done. \r\n", added);
    return text;
}

void CListCtrlEx::SaveToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        SX_LOG_AS(kClipboardFunction,
                  "ERROR - Error raised when open clipboard. the error is %u\r\n", 0u);
        return;
    }
    clipboard->setText(text);
}

CListCtrlEx::ItemAppearance CListCtrlEx::QueryItemAppearance(int row, int column) {
    ItemAppearance appearance;
    // Row 0 counts as even.
    const bool even = row % 2 == 0;
    appearance.textColor = even ? evenTextColor_ : oddTextColor_;
    appearance.backgroundColor = even ? evenBackgroundColor_ : oddBackgroundColor_;
    // Subscribers overwrite the preset pair through the pointer in argument2. With no subscriber,
    // the parity default is returned.
    Publish(kQueryItemAppearanceTopic, static_cast<uint64_t>(row),
            reinterpret_cast<uintptr_t>(&appearance), static_cast<uint64_t>(column));
    return appearance;
}

QColor CListCtrlEx::ToColor(uint32_t bgr) {
    // Red is the low byte: 0x0000FF gives pure red and 0xFF0000 gives pure blue. The top byte is
    // ignored.
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

void CListCtrlEx::keyPressEvent(QKeyEvent* event) {
    // Handled shortcuts are accepted here and never reach QTableWidget's own key handling.
    if (PreTranslateMessage(event)) {
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void CListCtrlEx::paintEvent(QPaintEvent* event) {
    {
        // Stripes by screen position, so that the empty area below the last
        // row continues the pattern and the stripes stay put while scrolling.
        QPainter painter(viewport());
        const QRect area = viewport()->rect();
        // The whole viewport is first filled with the even colour, and then the bands are laid
        // over it from the top.
        painter.fillRect(area, ToColor(evenBackgroundColor_));
        const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
        // One band is added beyond the visible height, and the loop also runs for band == bands.
        // For example, a 100-pixel viewport with 20-pixel rows gets 7 bands covering 140 pixels.
        const int bands = area.height() / rowHeight + 1;
        for (int band = 0; band <= bands; ++band) {
            const uint32_t background = band % 2 == 0 ? evenBackgroundColor_ : oddBackgroundColor_;
            painter.fillRect(QRect(0, band * rowHeight, area.width(), rowHeight),
                             ToColor(background));
        }
    }
    // The base class then paints the rows, through the delegate, on top of the bands.
    QTableWidget::paintEvent(event);

    const QRect frame = FocusFrameRect();
    // The frame is drawn only while the list has focus, and after the rows so that they do not
    // paint over it.
    if (!frame.isEmpty() && hasFocus()) {
        QPainter painter(viewport());
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = frame;
        option.backgroundColor = palette().color(QPalette::Base);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

QRect CListCtrlEx::FocusFrameRect() const {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || columnCount() == 0) {
        return {};
    }
    // The union of the first and last columns' rectangles spans the whole row. With one column,
    // both are the same rectangle.
    const QRect first = visualRect(model()->index(current.row(), 0));
    const QRect last = visualRect(model()->index(current.row(), columnCount() - 1));
    return first.united(last);
}
