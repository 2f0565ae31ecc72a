/*
 * Builds the modal option dialog: three checkable selector buttons in an exclusive group, a framed
 * area where the pages show, and Save and Close buttons. ShowPage creates each page on its first
 * selection, keeps it in pages_ under its page number, and reloads it from the settings every time
 * it is shown; a currentPage_ of 0 means no page has been shown yet. A selector click passes
 * through the current page's ConfirmLeave before switching, and Save, accept, Close and reject act
 * on the current page only. Messages go through ShowMessageText and ShowPrompt, which
 * SetMessageBoxHandler can redirect and which show nothing once the dialog is closing.
 */
#include "ui/dlg_option_main.h"

#include <QButtonGroup>
#include <QFrame>
#include <QPushButton>

#include "app/sentinex_app.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "ui/dlg_option_alarm_event.h"
#include "ui/dlg_option_alarm_mapping.h"
#include "ui/dlg_option_general.h"
#include "ui/dlg_option_page.h"
#include "ui/text_edge.h"

namespace {

// The dialog template's font (the system's dialog font where that name is not
// a real family) and its size, in dialog units.
constexpr const char* kDialogFontFamily = "MS Shell Dlg";
constexpr int kDialogFontPoints = 8;
constexpr int kTemplateWidth = 638;
constexpr int kTemplateHeight = 328;
constexpr CDialogItemRect kGeneralSelector{7, 7, 70, 14};
constexpr CDialogItemRect kAlarmEventSelector{88, 7, 70, 14};
constexpr CDialogItemRect kAlarmMappingSelector{169, 7, 70, 14};
constexpr CDialogItemRect kPageArea{7, 24, 624, 276};
constexpr CDialogItemRect kSaveButton{528, 307, 50, 14};
constexpr CDialogItemRect kCloseButton{581, 307, 50, 14};

QFont DialogFont() {
    return QFont(QString::fromLatin1(kDialogFontFamily), kDialogFontPoints);
}

QRect ToPixels(const CDialogUnits& units, const CDialogItemRect& rect) {
    // units_ is built from the same font the dialog uses, so every position scales with that
    // font's metrics.
    return units.Rect(rect.x, rect.y, rect.width, rect.height);
}

// Language texts may hold CR LF line breaks; a message box wants LF.
QString WithPlainLineBreaks(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

}  // namespace

CDlgOptionMain::CDlgOptionMain(CSentinexApp& app, CAlarmMapper& mapper, QWidget* parent)
    : QDialog(parent), app_(app), mapper_(mapper), units_(DialogFont()) {
    setFont(DialogFont());
    setObjectName(QStringLiteral("DlgOptionMain"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(true);
    CreateControls();
    // setChecked does not emit idClicked, so the first page is shown directly, without going
    // through OnSelectorClicked.
    Selector(kPageGeneral)->setChecked(true);
    ShowPage(kPageGeneral);
}

CDlgOptionMain::~CDlgOptionMain() {
    // The pages are destroyed while the dialog they refer to is still whole.
    pages_.clear();
}

void CDlgOptionMain::CreateControls() {
    // Fixed size, because every control is placed at an absolute position computed from dialog
    // units, not by a layout.
    setFixedSize(units_.Size(kTemplateWidth, kTemplateHeight));
    setWindowTitle(Text(kTextCaption));

    selectors_ = new QButtonGroup(this);
    selectors_->setExclusive(true);
    const struct {
        int page;
        const char* name;
        CDialogItemRect rect;
        int text;
    } selectorTemplates[] = {
        {kPageGeneral, "selectorGeneral", kGeneralSelector, kTextGeneral},
        {kPageAlarmEvent, "selectorAlarmEvent", kAlarmEventSelector, kTextAlarmEvent},
        {kPageAlarmMapping, "selectorAlarmMapping", kAlarmMappingSelector, kTextAlarmMapping},
    };
    for (const auto& selector : selectorTemplates) {
        // A radio button shown as a push button: it stays down while its page shows.
        auto* button = new QPushButton(Text(selector.text), this);
        button->setObjectName(QString::fromLatin1(selector.name));
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setGeometry(ToPixels(units_, selector.rect));
        // The page number is the button's id in the group, so idClicked passes it straight to
        // OnSelectorClicked, and Selector(page) finds the button by it.
        selectors_->addButton(button, selector.page);
    }
    connect(selectors_, &QButtonGroup::idClicked, this, &CDlgOptionMain::OnSelectorClicked);

    pageArea_ = new QFrame(this);
    pageArea_->setObjectName(QStringLiteral("pageArea"));
    pageArea_->setFrameShape(QFrame::Box);
    pageArea_->setGeometry(ToPixels(units_, kPageArea));

    saveButton_ = new QPushButton(Text(kTextSave), this);
    saveButton_->setObjectName(QStringLiteral("buttonSave"));
    saveButton_->setGeometry(ToPixels(units_, kSaveButton));
    // Makes Enter press Save; the list pages' buttons turn autoDefault off so they do not take
    // this over.
    saveButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { SaveCurrentPage(); });

    closeButton_ = new QPushButton(Text(kTextClose), this);
    closeButton_->setObjectName(QStringLiteral("buttonClose"));
    closeButton_->setGeometry(ToPixels(units_, kCloseButton));
    connect(closeButton_, &QPushButton::clicked, this, &CDlgOptionMain::OnClose);
}

QAbstractButton* CDlgOptionMain::Selector(int page) const {
    return selectors_->button(page);
}

CDlgOptionPage* CDlgOptionMain::GetPage(int page) const {
    const auto found = pages_.find(page);
    // Null for a page not created yet, and for 0.
    return found == pages_.end() ? nullptr : found->second.get();
}

void CDlgOptionMain::ShowPage(int page) {
    CDlgOptionPage* shown = GetPage(page);
    if (shown == nullptr) {
        std::unique_ptr<CDlgOptionPage> created;
        // Only the three known pages are created; any other number returns before the current page
        // changes.
        switch (page) {
            case kPageGeneral:
                created = std::make_unique<CDlgOptionGeneral>(*this);
                break;
            case kPageAlarmEvent:
                created = std::make_unique<CDlgOptionAlarmEvent>(*this);
                break;
            case kPageAlarmMapping:
                created = std::make_unique<CDlgOptionAlarmMapping>(*this);
                break;
            default:
                return;
        }
        // The controls are built once per page, and the page stays hidden until it is placed over
        // pageArea_.
        created->CreatePage();
        created->hide();
        shown = created.get();
        pages_.emplace(page, std::move(created));
    }
    shown->setGeometry(pageArea_->geometry());
    shown->show();
    shown->raise();
    // Runs on every show, so coming back to a page drops edits left there after a No.
    shown->LoadPage();

    const int previous = currentPage_;
    currentPage_ = page;
    // The new page is raised before the old one is hidden; on the first call, previous is 0 and
    // nothing is hidden. A non-zero previous page was created by an earlier call, so GetPage does
    // not return null here.
    if (previous != 0 && previous != page) {
        CDlgOptionPage* hidden = GetPage(previous);
        hidden->OnPageHidden();
        hidden->hide();
    }
}

bool CDlgOptionMain::SelectPage(int page) {
    // False for a number with no selector; otherwise reports whether the switch happened, which a
    // page's ConfirmLeave can prevent.
    if (Selector(page) == nullptr) {
        return false;
    }
    Selector(page)->setChecked(true);
    OnSelectorClicked(page);
    return currentPage_ == page;
}

void CDlgOptionMain::OnSelectorClicked(int page) {
    if (page == currentPage_) {
        return;
    }
    CDlgOptionPage* current = GetPage(currentPage_);
    if (current == nullptr || current->ConfirmLeave()) {
        ShowPage(page);
    } else if (QAbstractButton* selector = Selector(currentPage_)) {
        selector->setChecked(true);
    }
}

bool CDlgOptionMain::SaveCurrentPage() {
    CDlgOptionPage* current = GetPage(currentPage_);
    if (current == nullptr || !current->SavePage()) {
        return false;
    }
    // Emitted only when the page reports success.
    emit pageSaved();
    return true;
}

void CDlgOptionMain::accept() {
    // Overridden so that accepting only saves the current page and leaves the dialog open.
    SaveCurrentPage();
}

void CDlgOptionMain::OnClose() {
    if (CDlgOptionPage* current = GetPage(currentPage_)) {
        // The page reloads, dropping its edits; the queued close then reaches reject, which
        // reverts once more.
        current->RevertPage();
    }
    // Closing goes through reject() once the click has been handled.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CDlgOptionMain::reject() {
    // Set first, so any message a page tries to show from here on is suppressed and answered with
    // NoButton.
    closing_ = true;
    if (CDlgOptionPage* current = GetPage(currentPage_)) {
        current->RevertPage();
    }
    QDialog::reject();
}

void CDlgOptionMain::SetMessageBoxHandler(MessageBoxHandler handler) {
    messageBoxHandler_ = std::move(handler);
}

CLocalAppSettings& CDlgOptionMain::Settings() const {
    return app_.GetSettings();
}

QString CDlgOptionMain::Text(int number) const {
    return AnsiToQString(app_.GetLanguage().GetText(number));
}

std::string CDlgOptionMain::GetExecutablePath() const {
    if (app_.GetExecutableFolder().empty() || app_.GetExecutableName().empty()) {
        // Falls back to the process's own path, the global function, when the app lacks a folder
        // or name.
        return ::GetExecutablePath();
    }
    return JoinPath(app_.GetExecutableFolder(), app_.GetExecutableName());
}

QMessageBox::StandardButton CDlgOptionMain::ShowMessage(int textNumber, QMessageBox::Icon icon,
                                                        QMessageBox::StandardButtons buttons) {
    return ShowMessageText(Text(textNumber), icon, buttons);
}

QMessageBox::StandardButton CDlgOptionMain::ShowMessageText(const QString& text,
                                                            QMessageBox::Icon icon,
                                                            QMessageBox::StandardButtons buttons) {
    if (closing_) {
        // NoButton is neither Yes nor Ok, so a caller asking a question takes its No path.
        return QMessageBox::NoButton;
    }
    const QString caption = Text(kTextCaption);
    const QString plainText = WithPlainLineBreaks(text);
    if (messageBoxHandler_) {
        // The handler receives the same caption and LF-only text the box would show.
        return messageBoxHandler_(caption, plainText, icon, buttons);
    }
    QMessageBox box(icon, caption, plainText, buttons, this);
    box.setObjectName(QStringLiteral("messageBox"));
    // Modal to the option dialog only, so that the tray menu stays usable.
    box.setWindowModality(Qt::WindowModal);
    // exec returns the clicked standard button as an int.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void CDlgOptionMain::ShowPrompt(const QString& text) {
    // The caption is the main window's title, not the dialog caption, and the text is passed on
    // with its line breaks as given.
    const QString caption = AnsiToQString(app_.GetMainWindowTitle());
    if (closing_) {
        return;
    }
    if (messageBoxHandler_) {
        messageBoxHandler_(caption, text, QMessageBox::Warning, QMessageBox::Ok);
        return;
    }
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("messageBox"));
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}
