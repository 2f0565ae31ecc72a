#pragma once
// CDlgOptionMain: the modal option dialog. Three selectors (General, Alarm
// Event, Alarm Mapping) switch between the pages, Save stores the current
// page's values (one settings write per save), Close and Escape drop the
// current page's unsaved edits. Leaving a page with unsaved changes asks
// whether to save them first. A saved alarm-mapping table reaches the running
// mapper at once; saved publish targets take effect at the next start.
//
// The main window creates the dialog while the pipeline is stopped, runs it
// with exec() and destroys it. Everything runs on the user-interface thread.

#include <QDialog>
#include <QMessageBox>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/dialog_units.h"

class CAlarmMapper;
class CDlgOptionPage;
class CLocalAppSettings;
class CMultiLang;
class CSentinexApp;
class QAbstractButton;
class QButtonGroup;
class QFrame;
class QPushButton;

class CDlgOptionMain : public QDialog {
    Q_OBJECT

  public:
    // Page numbers.
    static constexpr int kPageGeneral = 1;
    static constexpr int kPageAlarmEvent = 2;
    static constexpr int kPageAlarmMapping = 3;

    // Language texts of the dialog and of its message boxes.
    static constexpr int kTextCaption = 1;
    static constexpr int kTextAlarmEvent = 15;
    static constexpr int kTextGeneral = 16;
    static constexpr int kTextSave = 18;
    static constexpr int kTextClose = 19;
    static constexpr int kTextAlarmMapping = 41;
    static constexpr int kTextUnsavedChanges = 28;        // question, Yes/No
    static constexpr int kTextShortcutNotCreated = 29;    // error
    static constexpr int kTextShortcutNotRemoved = 30;    // error
    static constexpr int kTextRequiredField = 31;         // error
    static constexpr int kTextUnstorableCharacters = 50;  // error; "%1": the characters

    // Shows a message box and gives the button that closed it. Tests replace
    // the modal box with a handler that answers at once.
    using MessageBoxHandler = std::function<QMessageBox::StandardButton(
        const QString& caption, const QString& text, QMessageBox::Icon icon,
        QMessageBox::StandardButtons buttons)>;

    // Builds the dialog and shows the General page. `app` (settings, language
    // texts, executable) and `mapper` (the running alarm mapper) must outlive
    // the dialog.
    CDlgOptionMain(CSentinexApp& app, CAlarmMapper& mapper, QWidget* parent = nullptr);
    ~CDlgOptionMain() override;

    // Does what clicking selector `page` does: asks the current page about
    // unsaved changes and shows `page` when allowed. True when `page` is
    // current afterwards. (Screenshots open each page this way.)
    bool SelectPage(int page);
    // Shows page `page` (creating it on first use) and reloads it from the
    // settings, without asking the current page; other numbers do nothing.
    void ShowPage(int page);
    // The current page number (0 before the first page is shown).
    int GetCurrentPageNumber() const { return currentPage_; }
    // Page `page`, or null when it was never shown.
    CDlgOptionPage* GetPage(int page) const;

    // Save: stores the current page's values and signals pageSaved. False
    // when the page refused.
    bool SaveCurrentPage();

    // Replaces how message boxes are shown (null restores the modal box).
    void SetMessageBoxHandler(MessageBoxHandler handler);

    // For the pages.
    CLocalAppSettings& Settings() const;
    CAlarmMapper& Mapper() const { return mapper_; }
    // Language text `number` converted from the ANSI code page.
    QString Text(int number) const;
    const CDialogUnits& Units() const { return units_; }
    // Full path of the executable that the start-up entry runs.
    std::string GetExecutablePath() const;
    // A box captioned with language text 1.
    QMessageBox::StandardButton ShowMessage(int textNumber, QMessageBox::Icon icon,
                                            QMessageBox::StandardButtons buttons);
    // The same with a text of the caller's. Once the dialog is closing (for
    // example because the agent ends) no box is shown: NoButton.
    QMessageBox::StandardButton ShowMessageText(const QString& text, QMessageBox::Icon icon,
                                                QMessageBox::StandardButtons buttons);
    // A prompt of the value exchange (exclamation icon, OK), captioned with the
    // application's title.
    void ShowPrompt(const QString& text);

  signals:
    // Save (or Enter) stored the current page: the main window shows the
    // saved targets at once.
    void pageSaved();

  public slots:
    // Escape and the close box: the current page drops its edits, then the
    // dialog ends.
    void reject() override;

  protected:
    // Enter: saves the current page (the dialog stays open).
    void accept() override;

  private:
    void CreateControls();
    void OnSelectorClicked(int page);
    void OnClose();
    QAbstractButton* Selector(int page) const;

    CSentinexApp& app_;
    CAlarmMapper& mapper_;
    CDialogUnits units_;
    QButtonGroup* selectors_ = nullptr;  // owned by the dialog
    QFrame* pageArea_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    std::map<int, std::unique_ptr<CDlgOptionPage>> pages_;  // filled on first use
    int currentPage_ = 0;
    bool closing_ = false;  // set by reject(): no further questions
    MessageBoxHandler messageBoxHandler_;
};
