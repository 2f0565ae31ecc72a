#pragma once
// CListCtrlEx: the report-style list of the main window and the option pages.
// On top of a plain table it keeps a 64-bit value with every row, paints
// striped rows (also across the empty area below the last row), lets its
// owner choose each cell's colours through the topic
// "MSG_QUERY_ITEM_APPEARANCE", offers a lock the owner holds while it rebuilds
// rows, and handles Ctrl+A (select all, multiple selection only) and Ctrl+C
// (the selected rows as comma-separated lines on the clipboard), which a
// subscriber of "MSG_BEFORE_COPY_TO_CLIPBOARD" may veto.
//
// Topics (IMessagePublisher, published on the UI thread):
//   MSG_QUERY_ITEM_APPEARANCE: argument1 row, argument2 a pointer to an
//     ItemAppearance preset to the row's default colours, argument3 column;
//     a subscriber answers by overwriting the pair.
//   MSG_BEFORE_COPY_TO_CLIPBOARD: argument1 a pointer to a uint64_t cancel flag
//     preset to 0; a subscriber that sets it cancels the copy.
//
// A widget: use it on the UI thread only. The lock is for the owner; the
// control never takes it itself.

#include <QTableWidget>
#include <cstdint>

#include "foundation/lock.h"
#include "foundation/message_publisher.h"

class QIcon;
class QKeyEvent;

class CListCtrlEx : public QTableWidget, public IMessagePublisher {
    Q_OBJECT

  public:
    static constexpr const char* kQueryItemAppearanceTopic = "MSG_QUERY_ITEM_APPEARANCE";
    static constexpr const char* kBeforeCopyToClipboardTopic = "MSG_BEFORE_COPY_TO_CLIPBOARD";
    // Colours are 0x00BBGGRR.
    static constexpr uint32_t kDefaultTextColor = 0x333333;
    static constexpr uint32_t kDefaultBackgroundColor = 0xFFFFFF;
    // The copy buffer grows in blocks, reckoning this many bytes per row.
    static constexpr int kCopyBlockBytes = 4096;
    static constexpr int kCopyBytesPerRow = 256;

    // A cell's colours, 0x00BBGGRR each.
    struct ItemAppearance {
        uint32_t textColor = kDefaultTextColor;
        uint32_t backgroundColor = kDefaultBackgroundColor;
    };

    explicit CListCtrlEx(QWidget* parent = nullptr);
    ~CListCtrlEx() override;

    // Single selection (the default) or multiple selection.
    void SetSingleSelection(bool single);
    // Adds a left-aligned column `width` pixels wide; returns its index.
    int InsertColumn(int column, const QString& heading, int width);

    // Sub-item 0: inserts a row at `row` (clamped to the end) holding `value`,
    // with `text` in column 0; returns the row, or -1. Another sub-item: sets
    // that cell of an existing row (the value is ignored); returns the row or -1.
    int InsertItem(int row, int subItem, const QString& text, uint64_t value = 0);
    // Sets one cell's text; returns the row, or -1 when the cell does not exist.
    int SetItemText(int row, int subItem, const QString& text);
    QString GetItemText(int row, int subItem) const;
    // Sets one cell's icon (a null icon removes it) or tooltip; returns the
    // row, or -1 when the cell does not exist.
    int SetItemIcon(int row, int subItem, const QIcon& icon);
    int SetItemToolTip(int row, int subItem, const QString& tip);
    // The row's value; 0 for a row without one.
    uint64_t GetItemData(int row) const;
    bool SetItemData(int row, uint64_t value);
    int GetItemCount() const { return rowCount(); }
    // Removes a row with its value.
    bool DeleteItem(int row);
    void DeleteAllItems();
    // Turns drawing off while many rows change, and on again (with a repaint).
    void SetRedraw(bool redraw);

    CLock& GetLock() { return lock_; }

    // The keyboard shortcuts; true when the key was handled here.
    bool PreTranslateMessage(QKeyEvent* event);
    // Puts `text` on the clipboard.
    void SaveToClipboard(const QString& text);
    // The selected rows, in row order, as the Ctrl+C text: one line per row,
    // cells joined by "," (no separator while the line is still empty),
    // "\r\n" after each; rows stop once the next line does not fit the buffer.
    QString MakeCsvText();
    // A cell's colours: the row parity's defaults as the subscribers leave them.
    ItemAppearance QueryItemAppearance(int row, int column);

    static QColor ToColor(uint32_t bgr);
    // Where the focus frame is drawn: around the whole current row (all
    // columns), in viewport coordinates; empty without a current row.
    QRect FocusFrameRect() const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    class CItemDelegate;

    // The cell, made empty when it has none yet; null outside the table.
    QTableWidgetItem* Cell(int row, int subItem);

    CLock lock_;
    uint32_t evenTextColor_ = kDefaultTextColor;
    uint32_t evenBackgroundColor_ = kDefaultBackgroundColor;
    uint32_t oddTextColor_ = kDefaultTextColor;
    uint32_t oddBackgroundColor_ = kDefaultBackgroundColor;
};
