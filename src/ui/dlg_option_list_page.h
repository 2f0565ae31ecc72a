#pragma once
// CDlgOptionListPage: what the option dialog's list pages (the publish
// targets, the alarm-mapping table) share. Such a page edits a working copy of
// one stored list of items: fields above a list of rows, Add and Modify beside
// the fields, Delete under the list. Every row holds its item's ID as its
// value; column 0 shows the ID or, on a numbered page, the row's position from
// 1 (numbered again after Delete).
//
//  - Add reads the fields, refuses characters the settings' code page cannot
//    hold (CheckStorableTexts), then runs the page's checks; an accepted item
//    gets the next ID of the page's counter, its row is appended and becomes
//    the only selected one. A refused item takes no ID.
//  - Modify does the same for the selected row's item, which keeps its ID;
//    without a selected row it does nothing.
//  - Delete removes the selected row's item and leaves no row selected and
//    the fields as for a new item, so that a second Delete or a Modify cannot
//    act on a row the operator never chose.
//  - Selecting a row shows its item's values in the fields.
//  - Delete and Save read the fields first, as Add and Modify do; a value the
//    page refuses is reported, and nothing else depends on it.
//  - Save stores the working list in one settings write. Leaving the page
//    with a changed list asks (message 28) and stores it on Yes; either
//    answer leaves. Close drops the edits: the page is loaded again.
//
// A page supplies its fields, its columns past column 0, how an item is shown
// in a row and in the fields, how the fields are read into an item, and its
// checks. `Items` is a stored list type (GetItems() gives the vector of items,
// each with GetID/SetID); the instantiations are those in the .cpp file.
//
// User-interface thread only; owned by CDlgOptionMain.

#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "ui/dlg_option_page.h"

class CLocalAppSettings;
class QPushButton;

// A column of a page's list: its header's language text and its width in pixels.
struct CListColumn {
    int text;
    int width;
};

// Where a list page puts its list and buttons, and the list's columns.
struct CListPageLayout {
    const char* listName;  // the list's object name
    CDialogItemRect list;
    CDialogItemRect addButton;
    CDialogItemRect modifyButton;
    CDialogItemRect deleteButton;
    std::span<const CListColumn> columns;  // column 0 first
    bool numbered;                         // column 0 shows the row's position from 1, not the ID
};

template <typename Items>
class CDlgOptionListPage : public CDlgOptionPage {
  public:
    using Item =
        typename std::remove_cvref_t<decltype(std::declval<Items&>().GetItems())>::value_type;

    static constexpr int kTextAdd = 34;
    static constexpr int kTextDelete = 35;
    static constexpr int kTextModify = 36;

    ~CDlgOptionListPage() override;

    // Builds the page's fields (CreateFields), then Add and Modify, the list
    // and Delete, in the order the Tab key visits them.
    void CreatePage() final;
    void LoadPage() final;
    void OnPageHidden() final {}
    bool ConfirmLeave() override;
    bool SavePage() final;
    void RevertPage() final { LoadPage(); }

    // The items as the page holds them (saved or not).
    const Items& GetWorkingItems() const { return items_; }

  protected:
    // How the stored list is read and written.
    using StoredGetter = Items (CLocalAppSettings::*)();
    using StoredSetter = bool (CLocalAppSettings::*)(const Items&);

    // `layout` and its columns must outlive the page (a constant of the
    // page's); `idCounter` names the counter new items take their IDs from.
    CDlgOptionListPage(CDlgOptionMain& parent, const CListPageLayout& layout, const char* idCounter,
                       StoredGetter getStored, StoredSetter setStored);

    CListCtrlEx* List() const { return list_; }
    // What the Add button does.
    void OnAdd();
    // Writes the working list in one settings write.
    virtual void StoreItems();

    // Builds the page's own controls, in the order the Tab key visits them.
    virtual void CreateFields() = 0;
    // Called once the columns are inserted; for widths that depend on texts.
    virtual void AdjustColumns() {}
    // Reads the fields into the values the page holds. False when a value was
    // refused: the operator was told and its field has the focus.
    virtual bool ReadFields() = 0;
    // Shows the values the page holds in the fields.
    virtual void ShowFields() = 0;
    // The values and fields as for a new item.
    virtual void ClearFields() = 0;
    // The page's checks of the fields read for Add (`modifiedID` null) or for
    // Modify of item `modifiedID`. False when refused: the field at fault has
    // the focus.
    virtual bool CheckFields(std::optional<int> modifiedID) = 0;
    // Shows `item` in the cells of `row` past column 0.
    virtual void ShowRow(int row, const Item& item) = 0;
    // The selected row's `item` becomes the values the page holds and shows.
    virtual void ShowItem(const Item& item) = 0;
    // Add and Modify: sets `item` from the values read (`added`: a new item
    // that has only its ID), and leaves the fields as they are to stand once
    // it is stored.
    virtual void StoreFields(Item& item, bool added) = 0;

  private:
    QPushButton* AddButton(const char* name, const CDialogItemRect& rect, int textNumber,
                           void (CDlgOptionListPage::*handler)());
    void AppendRow(const Item& item);
    Item* FindItem(int id);
    void OnModify();
    void OnDelete();
    void OnSelectionChanged();

    const CListPageLayout& layout_;
    const char* idCounter_;
    StoredGetter getStored_;
    StoredSetter setStored_;
    Items items_;
    CListCtrlEx* list_ = nullptr;
};
