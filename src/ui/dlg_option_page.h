#pragma once
// CDlgOptionPage: one page of the option dialog (CDlgOptionMain). A page is a
// child window of the dialog that works on its own copy of the values: it is
// created once (CreatePage), reloaded from the settings every time it is shown
// (LoadPage), asked before the operator leaves it (ConfirmLeave), and saves its
// values on the dialog's Save (SavePage) in one settings write.
//
// Pages live on the user-interface thread only and belong to their dialog.

#include <QWidget>

#include <string>

class CDlgOptionMain;
class CListCtrlEx;
class QLabel;
class QLineEdit;

// A rectangle of a dialog template: left, top, width, height in dialog units.
struct CDialogItemRect {
    int x;
    int y;
    int width;
    int height;
};

class CDlgOptionPage : public QWidget {
    Q_OBJECT

  public:
    // The page's template size in dialog units (all three pages share it).
    static constexpr int kTemplateWidth = 614;
    static constexpr int kTemplateHeight = 262;

    // `parent` must outlive the page (it owns it).
    explicit CDlgOptionPage(CDlgOptionMain& parent);
    ~CDlgOptionPage() override;

    // Builds the page's controls and captions.
    virtual void CreatePage() = 0;
    // Replaces the page's values with the stored ones and shows them.
    virtual void LoadPage() = 0;
    // The page was hidden because another page was shown.
    virtual void OnPageHidden() = 0;
    // Asks about unsaved changes before another page is shown (saving them on
    // Yes). True when the operator may leave the page.
    virtual bool ConfirmLeave() = 0;
    // Stores the page's values in one settings write. False when a required
    // value is missing (its control then has the focus and the operator was told).
    virtual bool SavePage() = 0;
    // Drops the edits that were not saved.
    virtual void RevertPage() = 0;

  protected:
    CDlgOptionMain& Owner() const { return owner_; }

    // Language text `number` at the interface's edge.
    QString Text(int number) const;
    // "<text> : ", the caption of a field label.
    QString LabelText(int number) const;
    // Places `widget` at a template rectangle of this page.
    void Place(QWidget* widget, const CDialogItemRect& rect) const;

    // Controls built at a template rectangle, named for tests and screenshots.
    QLabel* AddRightLabel(const char* name, const CDialogItemRect& rect, int textNumber);
    QLineEdit* AddEdit(const char* name, const CDialogItemRect& rect);

    // The selected row of a single-selection list, or -1.
    static int SelectedRow(const CListCtrlEx* list);
    // Makes `row` the only selected row and the focused one.
    static void SelectOnlyRow(CListCtrlEx* list, int row);

    // True when every edit of the page holds only characters the settings'
    // code page can store. Otherwise the first such edit gets the focus, a
    // message box names the characters, and nothing may be saved: false.
    bool CheckStorableTexts();

    // The interface text of an edit in the ANSI code page, and back.
    static std::string ReadText(const QLineEdit* edit);
    static void ShowText(QLineEdit* edit, const std::string& text);

  private:
    CDlgOptionMain& owner_;
};
