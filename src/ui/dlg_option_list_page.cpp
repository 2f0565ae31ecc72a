/*
 * Implements the shared list-page template. items_ is a working copy of one stored list, read and
 * written through the settings member-function pointers getStored_ and setStored_, and list_
 * mirrors it with one row per item, holding the item's ID as the row data. Handlers find an item
 * by that ID, not by row position, so renumbering or removing rows keeps rows and items matched.
 * Add, Modify and Delete change only items_ and the list; the settings see the list only through
 * StoreItems, which runs from SavePage or from ConfirmLeave on Yes. Only the two item lists
 * instantiated at the end can be used.
 */
#include "ui/dlg_option_list_page.h"

#include <QPushButton>

#include <algorithm>
#include <mutex>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "config/local_app_settings.h"
#include "foundation/id_creater.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"

template <typename Items>
CDlgOptionListPage<Items>::CDlgOptionListPage(CDlgOptionMain& parent, const CListPageLayout& layout,
                                              const char* idCounter, StoredGetter getStored,
                                              StoredSetter setStored)
    : CDlgOptionPage(parent),
      layout_(layout),
      idCounter_(idCounter),
      getStored_(getStored),
      setStored_(setStored) {}

template <typename Items>
CDlgOptionListPage<Items>::~CDlgOptionListPage() {
    // The list empties itself when the widgets below the page are destroyed;
    // by then this page can no longer take its selection notifications.
    if (list_ != nullptr) {
        list_->disconnect(this);
    }
}

template <typename Items>
QPushButton* CDlgOptionListPage<Items>::AddButton(const char* name, const CDialogItemRect& rect,
                                                  int textNumber,
                                                  void (CDlgOptionListPage::*handler)()) {
    auto* button = new QPushButton(Text(textNumber), this);
    button->setObjectName(QString::fromLatin1(name));
    // Enter stays the dialog's (Save) wherever the focus is.
    button->setAutoDefault(false);
    Place(button, rect);
    connect(button, &QPushButton::clicked, this, handler);
    return button;
}

template <typename Items>
void CDlgOptionListPage<Items>::CreatePage() {
    CreateFields();
    AddButton("buttonAdd", layout_.addButton, kTextAdd, &CDlgOptionListPage::OnAdd);
    AddButton("buttonModify", layout_.modifyButton, kTextModify, &CDlgOptionListPage::OnModify);

    list_ = new CListCtrlEx(this);
    list_->setObjectName(QString::fromLatin1(layout_.listName));
    Place(list_, layout_.list);
    int column = 0;
    for (const CListColumn& heading : layout_.columns) {
        list_->InsertColumn(column++, Text(heading.text), heading.width);
    }
    AdjustColumns();
    connect(list_, &QTableWidget::itemSelectionChanged, this,
            &CDlgOptionListPage::OnSelectionChanged);

    AddButton("buttonDelete", layout_.deleteButton, kTextDelete, &CDlgOptionListPage::OnDelete);
}

template <typename Items>
void CDlgOptionListPage<Items>::LoadPage() {
    {
        // The list's lock is held, with redraw off, while the list is emptied and refilled, so no
        // other holder of the lock sees a half-filled list.
        std::lock_guard<CLock> guard(list_->GetLock());
        list_->SetRedraw(false);
        list_->DeleteAllItems();
        // Replaces items_ with the stored list, so this call (RevertPage and every show of the
        // page) drops every unsaved Add, Modify and Delete.
        items_ = (Owner().Settings().*getStored_)();
        for (const Item& item : items_.GetItems()) {
            AppendRow(item);
        }
        list_->SetRedraw(true);
    }
    // Runs after the lock is released and shows the values the page holds, not those of any row.
    ShowFields();
}

template <typename Items>
void CDlgOptionListPage<Items>::AppendRow(const Item& item) {
    const int position = list_->GetItemCount();
    // On a numbered page the third row appended shows 3 whatever its ID is; otherwise the label is
    // the ID. The ID also goes into the row data that FindItem lookups use.
    const int label = layout_.numbered ? position + 1 : item.GetID();
    const int row =
        list_->InsertItem(position, 0, QString::number(label), static_cast<uint64_t>(item.GetID()));
    // A negative row means InsertItem added nothing, so the other cells are left alone.
    if (row >= 0) {
        ShowRow(row, item);
    }
}

template <typename Items>
typename CDlgOptionListPage<Items>::Item* CDlgOptionListPage<Items>::FindItem(int id) {
    auto& items = items_.GetItems();
    const auto found = std::find_if(items.begin(), items.end(),
                                    [id](const Item& item) { return item.GetID() == id; });
    return found == items.end() ? nullptr : &*found;
}

template <typename Items>
void CDlgOptionListPage<Items>::OnSelectionChanged() {
    const int row = SelectedRow(list_);
    // Clearing the selection, as OnDelete does, also raises this signal; with no row selected, the
    // fields stay as ClearFields left them.
    if (row < 0) {
        return;
    }
    if (const Item* item = FindItem(static_cast<int>(list_->GetItemData(row)))) {
        ShowItem(*item);
    }
}

template <typename Items>
void CDlgOptionListPage<Items>::OnAdd() {
    // Short-circuit order: CheckStorableTexts and CheckFields see only values that ReadFields
    // accepted.
    if (!ReadFields() || !CheckStorableTexts() || !CheckFields(std::nullopt)) {
        return;
    }
    Item item;
    // The ID comes from the named counter, not from items_, so it does not depend on which rows
    // exist now.
    item.SetID(CIDCreater::GetInstance()->GetNextID(idCounter_));
    StoreFields(item, true);
    items_.GetItems().push_back(item);
    AppendRow(item);
    // The new row is the last, so count minus one selects exactly it.
    SelectOnlyRow(list_, list_->GetItemCount() - 1);
}

template <typename Items>
void CDlgOptionListPage<Items>::OnModify() {
    const int row = SelectedRow(list_);
    // Without a selected row nothing is read, and the fields keep whatever was typed.
    if (row < 0 || !ReadFields() || !CheckStorableTexts()) {
        return;
    }
    // The ID is read before CheckFields, so the page's checks know which item is being changed.
    const auto id = static_cast<int>(list_->GetItemData(row));
    if (!CheckFields(id)) {
        return;
    }
    if (Item* item = FindItem(id)) {
        // Changes the item in place in items_; column 0 keeps its label, and ShowRow redraws only
        // the cells past it.
        StoreFields(*item, false);
        ShowRow(row, *item);
    }
}

template <typename Items>
void CDlgOptionListPage<Items>::OnDelete() {
    const int row = SelectedRow(list_);
    if (row < 0) {
        return;
    }
    // The result is not checked: a refused value has already been reported, and the delete goes
    // ahead.
    ReadFields();
    const auto id = static_cast<int>(list_->GetItemData(row));
    auto& items = items_.GetItems();
    const auto found = std::find_if(items.begin(), items.end(),
                                    [id](const Item& item) { return item.GetID() == id; });
    // The item and the row are removed separately; a row whose ID is missing from items_ is still
    // taken off the list.
    if (found != items.end()) {
        items.erase(found);
    }
    list_->DeleteItem(row);
    if (layout_.numbered) {
        for (int position = 0; position < list_->GetItemCount(); ++position) {
            // On a numbered page, deleting row 2 of 4 turns labels 1, 3, 4 into 1, 2, 3; on a page
            // labelled by ID the labels are left as they are.
            list_->SetItemText(position, 0, QString::number(position + 1));
        }
    }
    // Nothing the operator did not choose stays selected for the next Delete
    // or Modify, and the fields no longer show the row that moved up.
    list_->selectionModel()->clear();
    ClearFields();
}

template <typename Items>
void CDlgOptionListPage<Items>::StoreItems() {
    CLocalAppSettings& settings = Owner().Settings();
    // BeginUpdate and EndUpdate make the whole list one settings write.
    settings.BeginUpdate();
    (settings.*setStored_)(items_);
    settings.EndUpdate();
}

template <typename Items>
bool CDlgOptionListPage<Items>::SavePage() {
    ReadFields();
    StoreItems();
    // Returns true in every case, so SaveCurrentPage emits pageSaved even when ReadFields refused
    // a value.
    return true;
}

template <typename Items>
bool CDlgOptionListPage<Items>::ConfirmLeave() {
    // Compares with a fresh read using Items' operator==, so a list edited back to its stored
    // state counts as unchanged.
    if (items_ == (Owner().Settings().*getStored_)()) {
        return true;
    }
    if (Owner().ShowMessage(CDlgOptionMain::kTextUnsavedChanges, QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        StoreItems();
    }
    // Unlike the General page, the answer never keeps the operator here; the page is left whether
    // or not the list was stored.
    return true;
}

// The lists the option dialog edits.
template class CDlgOptionListPage<CAlarmEventPublisherItems>;
template class CDlgOptionListPage<CAlarmMappingItems>;
