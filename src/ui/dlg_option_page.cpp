/*
 * Shared plumbing for the option pages. Every caption, geometry conversion and message box goes
 * through the owning CDlgOptionMain, so all pages turn language numbers and dialog-unit rectangles
 * into widgets the same way. Values move between edits and settings in the ANSI code page.
 * CheckStorableTexts must pass before a page stores anything it reads with ReadText.
 */
#include "ui/dlg_option_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/text_edge.h"

CDlgOptionPage::CDlgOptionPage(CDlgOptionMain& parent) : QWidget(&parent), owner_(parent) {
    // A page covers the page area it is placed on, as a child dialog does.
    setAutoFillBackground(true);
}

CDlgOptionPage::~CDlgOptionPage() = default;

QString CDlgOptionPage::Text(int number) const {
    return owner_.Text(number);
}

QString CDlgOptionPage::LabelText(int number) const {
    return QStringLiteral("%1 : ").arg(Text(number));
}

void CDlgOptionPage::Place(QWidget* widget, const CDialogItemRect& rect) const {
    // The owner's CDialogUnits turns the template rectangle into pixels, so every page uses the
    // same conversion as the dialog itself.
    widget->setGeometry(owner_.Units().Rect(rect.x, rect.y, rect.width, rect.height));
}

QLabel* CDlgOptionPage::AddRightLabel(const char* name, const CDialogItemRect& rect,
                                      int textNumber) {
    auto* label = new QLabel(LabelText(textNumber), this);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    Place(label, rect);
    return label;
}

QLineEdit* CDlgOptionPage::AddEdit(const char* name, const CDialogItemRect& rect) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    Place(edit, rect);
    return edit;
}

int CDlgOptionPage::SelectedRow(const CListCtrlEx* list) {
    // With single selection at most one row is selected. With more, the first entry in the
    // selection model's order is returned, and that need not be the lowest row.
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void CDlgOptionPage::SelectOnlyRow(CListCtrlEx* list, int row) {
    list->clearSelection();
    // ClearAndSelect with Rows selects every column of the row and makes its first cell current,
    // so the selection and the current row agree.
    list->setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

bool CDlgOptionPage::CheckStorableTexts() {
    // findChildren searches all descendants, so edits inside nested widgets are checked too. The
    // loop stops at the first edit holding unstorable characters, and later edits are not
    // examined.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        const QString unstorable = FindUnstorableCharacters(edit->text());
        if (!unstorable.isEmpty()) {
            edit->setFocus();
            owner_.ShowMessageText(
                owner_.Text(CDlgOptionMain::kTextUnstorableCharacters).arg(unstorable),
                QMessageBox::Critical, QMessageBox::Ok);
            return false;
        }
    }
    return true;
}

std::string CDlgOptionPage::ReadText(const QLineEdit* edit) {
    return QStringToAnsi(edit->text());
}

void CDlgOptionPage::ShowText(QLineEdit* edit, const std::string& text) {
    edit->setText(AnsiToQString(text));
}
