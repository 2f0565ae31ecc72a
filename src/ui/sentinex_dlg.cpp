#include "ui/sentinex_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QWindow>
#include <algorithm>
#include <map>

#include "agent/alarm_event_publisher_item_status.h"
#include "agent/local_app_settings.h"
#include "agent/sentinex_app.h"
#include "foundation/string_util.h"
#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/dialog_units.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/text_edge.h"

namespace {

constexpr const char* kDialogFontFamily = "Tahoma";
constexpr int kDialogFontPoints = 9;

// Template 102, in dialog units: the controls keep these distances to the
// window's edges when it is resized.
constexpr int kMarginUnits = 7;
constexpr int kStatusLabelRect[] = {7, 7, 21, 8};
constexpr int kListTopUnits = 19;
constexpr int kListBottomGapUnits = 26;  // from the list's bottom to the window's
constexpr int kButtonWidthUnits = 50;
constexpr int kButtonHeightUnits = 14;

// The target list's columns: header text and width in pixels.
struct ColumnLayout {
    int headerText;
    int width;
};
// After the status columns, the delivery counters (texts 51..54).
constexpr ColumnLayout kColumns[] = {{6, 50},  {7, 150}, {8, 250}, {12, 250}, {10, 250},
                                     {14, 50}, {51, 80}, {52, 80}, {53, 80},  {54, 80}};
constexpr int kIdColumn = 0;
constexpr int kTypeColumn = 1;
constexpr int kUrlColumn = 3;
constexpr int kExecutedColumn = 4;
constexpr int kErrorColumn = 5;
constexpr int kDeliveredColumn = 6;
constexpr int kFailedColumn = 7;
constexpr int kDroppedColumn = 8;
constexpr int kWaitingColumn = 9;

QString Decimal(int value) {
    return QString::number(value);
}

// Fills the counter columns of `row` from `counters` (blank when none).
void ShowCounters(CListCtrlEx& list, int row, const CTargetCounters* counters) {
    auto text = [&](auto value) { return counters ? QString::number(value) : QString(); };
    list.SetItemText(row, kDeliveredColumn, text(counters ? counters->delivered.load() : 0));
    list.SetItemText(row, kFailedColumn, text(counters ? counters->failedAttempts.load() : 0));
    list.SetItemText(row, kDroppedColumn, text(counters ? counters->GetDroppedTotal() : 0));
    list.SetItemText(row, kWaitingColumn, text(counters ? counters->waiting.load() : 0));
}

const CTargetCounters* Find(const std::map<int, std::shared_ptr<const CTargetCounters>>& counters,
                            int id) {
    auto it = counters.find(id);
    return it == counters.end() ? nullptr : it->second.get();
}

}  // namespace

CSentinexDlg::CSentinexDlg(CSentinexApp& app, const CAppCommandLine& line, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      app_(app),
      startRequested_(line.start),
      hideAtStart_(line.hide),
      controller_(*this, app.GetSettings(), app.GetHiddenSettings(), app.GetEventServer(),
                  &app.GetLanguage()) {
    setFont(QFont(kDialogFontFamily, kDialogFontPoints));
    setWindowTitle(QString::fromLatin1(kCaption));
    setWindowIcon(GetApplicationIcon());
    const CDialogUnits units(font());
    setMinimumSize(units.Size(kMinWidthUnits, kMinHeightUnits));

    statusLabel_ = new QLabel(QStringLiteral("Status"), this);
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    statusLabel_->setGeometry(units.Rect(kStatusLabelRect[0], kStatusLabelRect[1],
                                         kStatusLabelRect[2], kStatusLabelRect[3]));

    targetList_ = new CListCtrlEx(this);
    targetList_->setObjectName(QStringLiteral("targetList"));

    optionButton_ = new QPushButton(QStringLiteral("Option..."), this);
    optionButton_->setObjectName(QStringLiteral("optionButton"));

    startButton_ = new QPushButton(QStringLiteral("Start"), this);
    startButton_->setObjectName(QStringLiteral("startButton"));
    resize(units.Size(kWidthUnits, kHeightUnits));
    LayOutControls();

    for (QPushButton* button : {optionButton_, startButton_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(optionButton_, &QPushButton::clicked, this, &CSentinexDlg::OnOptionButton);
    connect(startButton_, &QPushButton::clicked, this, [this] { controller_.ToggleRunning(); });
    connect(&tray_, &CSystemTray::commandRequested, this, &CSentinexDlg::OnTrayCommand);
    connect(&tray_, &CSystemTray::availabilityChanged, this, &CSentinexDlg::OnTrayAvailability);
    qtTranslations_.Install(app.GetLanguage().GetLastLoadResult());
    refreshTimer_.setInterval(kRefreshPeriodMs);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { controller_.OnRefreshTimer(); });
    minimisePoll_.setInterval(kMinimisePollMs);
    connect(&minimisePoll_, &QTimer::timeout, this, &CSentinexDlg::OnMinimisePoll);
}

CSentinexDlg::~CSentinexDlg() {
    SaveWindowSize();
    controller_.Shutdown();
}

void CSentinexDlg::LayOutControls() {
    const CDialogUnits units(font());
    const int margin = units.X(kMarginUnits);
    const QSize button = units.Size(kButtonWidthUnits, kButtonHeightUnits);
    const int buttonTop = height() - units.Y(kMarginUnits) - button.height();
    const int listTop = units.Y(kListTopUnits);
    targetList_->setGeometry(margin, listTop, std::max(0, width() - 2 * margin),
                             std::max(0, height() - units.Y(kListBottomGapUnits) - listTop));
    optionButton_->setGeometry(QRect(QPoint(margin, buttonTop), button));
    startButton_->setGeometry(QRect(QPoint(width() - margin - button.width(), buttonTop), button));
}

void CSentinexDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayOutControls();
}

void CSentinexDlg::SaveWindowSize() {
    // The size to come back to: a maximised window keeps its normal size.
    const QSize size = isMaximized() || isMinimized() ? normalGeometry().size() : this->size();
    if (!size.isValid()) {
        return;
    }
    CLocalAppSettings& settings = app_.GetSettings();
    const QSize stored(settings.GetInt(kSettingsCategoryGeneral, kOptionMainWindowWidth, 0),
                       settings.GetInt(kSettingsCategoryGeneral, kOptionMainWindowHeight, 0));
    // Nothing to write when the size is the stored one, or, with none stored,
    // the template's: the settings file stays as it was.
    const QSize templateSize = CDialogUnits(font()).Size(kWidthUnits, kHeightUnits);
    if (size == stored || (stored.isEmpty() && size == templateSize)) {
        return;
    }
    settings.BeginUpdate();
    settings.SetInt(kSettingsCategoryGeneral, kOptionMainWindowWidth, size.width());
    settings.SetInt(kSettingsCategoryGeneral, kOptionMainWindowHeight, size.height());
    settings.EndUpdate();
}

QString CSentinexDlg::Text(int number) const {
    return AnsiToQString(app_.GetLanguage().GetText(number));
}

int CSentinexDlg::Run() {
    InitDialog();
    if (!hideAtStart_) {
        show();
    }
    if (exitRequested_) {
        return 0;
    }
    QEventLoop loop;
    runLoop_ = &loop;
    loop.exec();
    runLoop_ = nullptr;
    return 0;
}

void CSentinexDlg::InitDialog() {
    // The captions: language texts replace the template's English wording.
    optionButton_->setText(Text(kOptionText) + QStringLiteral("..."));
    startButton_->setText(Text(CAgentController::kStartCaptionText));
    statusLabel_->setText(Text(kStatusText));
    // A longer translation must not be cut off.
    statusLabel_->resize(std::max(statusLabel_->width(), statusLabel_->sizeHint().width()),
                         statusLabel_->height());

    for (const ColumnLayout& column : kColumns) {
        targetList_->InsertColumn(targetList_->columnCount(), Text(column.headerText),
                                  column.width);
    }
    // The size the operator left the window at, when it was saved.
    CLocalAppSettings& settings = app_.GetSettings();
    const QSize saved(settings.GetInt(kSettingsCategoryGeneral, kOptionMainWindowWidth, 0),
                      settings.GetInt(kSettingsCategoryGeneral, kOptionMainWindowHeight, 0));
    if (saved.width() > 0 && saved.height() > 0) {
        resize(saved.expandedTo(minimumSize()));
    }
    // The window is never shown at a size of nothing: with hide at start it
    // simply is not shown until Open, and the platform centres it then.
    QMetaObject::invokeMethod(this, &CSentinexDlg::CompleteStartup, Qt::QueuedConnection);
    controller_.Initialize();
}

void CSentinexDlg::CompleteStartup() {
    if (startupComplete_) {
        return;
    }
    controller_.CompleteStartup();
    startupComplete_ = true;
    if (!controller_.IsRunning()) {
        ShowConfiguredTargets();
    }
    // Hidden at start with no tray host to reach it from: wait minimised.
    if (hideAtStart_ && !isVisible() && !openRequested_ && !HasTrayHost()) {
        MinimiseWindow();
    }
    // The start is queued, as the operator's button press would be.
    if (startRequested_) {
        QMetaObject::invokeMethod(
            this, [this] { controller_.ToggleRunning(); }, Qt::QueuedConnection);
    }
    if (openRequested_) {
        OpenWindow();
    }
}

void CSentinexDlg::OpenWindow() {
    if (!startupComplete_) {
        openRequested_ = true;
        return;
    }
    openRequested_ = false;
    minimisePoll_.stop();
    // Back where it was hidden: a window manager would otherwise place the
    // window again, shifted by its frame.
    if (!isVisible() && lastPlace_.isValid()) {
        // The frame's position, as the window manager reported it: restoring
        // the client area's instead lets some managers put the frame there.
        resize(lastPlace_.size());
        move(lastPlace_.topLeft());
    }
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void CSentinexDlg::ExitAgent() {
    exitRequested_ = true;
    CloseModalWindows();
    if (runLoop_) {
        runLoop_->exit(0);
    }
}

void CSentinexDlg::CloseModalWindows() {
    // Each window's own loop ends once this handler returns; the innermost is
    // closed first, so an outer one is the active modal window next.
    for (int closed = 0; closed < kMaxNestedModalWindows; ++closed) {
        QWidget* popup = QApplication::activePopupWidget();
        QWidget* modal = popup ? popup : QApplication::activeModalWidget();
        if (modal == nullptr || modal == this) {
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();  // the option dialog drops its unsaved edits here
        } else {
            modal->close();
        }
        if (modal->isVisible()) {
            modal->hide();  // a window that refuses to close still leaves its loop
        }
    }
}

void CSentinexDlg::OnTrayCommand(int command) {
    if (command == CSystemTray::kOpenCommand) {
        OpenWindow();
    } else if (command == CSystemTray::kAboutCommand) {
        ShowAboutBox();
    } else if (command == CSystemTray::kExitCommand) {
        ExitAgent();
    }
}

void CSentinexDlg::OnTrayAvailability(bool available) {
    // Without a tray host a hidden window could not be reached again.
    if (!available && !isVisible() && startupComplete_ && !exitRequested_) {
        MinimiseWindow();
    }
}

bool CSentinexDlg::HasTrayHost() const {
    return trayCreated_ ? tray_.IsEnabled() : QSystemTrayIcon::isSystemTrayAvailable();
}

void CSentinexDlg::MinimiseWindow() {
    if (isVisible()) {
        showMinimized();
        return;
    }
    // Window managers map a window that was never shown as a normal one even
    // when it asks to start minimised: show it, and minimise it once it is on
    // screen.
    show();
    minimisePolls_ = 0;
    minimisePoll_.start();
}

void CSentinexDlg::OnMinimisePoll() {
    const bool onScreen = windowHandle() != nullptr && windowHandle()->isExposed();
    if (onScreen || ++minimisePolls_ >= kMinimisePolls) {
        minimisePoll_.stop();
        if (isVisible()) {
            setWindowState(windowState() | Qt::WindowMinimized);
        }
    }
}

void CSentinexDlg::HideToTray() {
    if (!HasTrayHost()) {
        MinimiseWindow();
        return;
    }
    if (isVisible()) {
        lastPlace_ = QRect(pos(), size());
    }
    hide();
}

void CSentinexDlg::OnOptionButton() {
    CDlgOptionMain options(app_, controller_.GetMapper(), this);
    optionsOpen_ = true;
    // Modal to this window only: the tray menu stays usable (Exit).
    options.setWindowModality(Qt::WindowModal);
    options.exec();
    optionsOpen_ = false;
    if (reloadPending_) {
        RequestReload();
    }
}

void CSentinexDlg::RequestReload() {
    // The dialog edits the same settings: reloading under it would lose its
    // unsaved rows or mix them with the file's.
    reloadPending_ = optionsOpen_;
    if (!optionsOpen_) {
        // A refused reload is logged with its faults and changes nothing here.
        const ReloadResult result = controller_.Reload();
        if (result.applied && controller_.IsRunning()) {
            ShowAllTargets();
        }
    }
}

void CSentinexDlg::ShowAboutBox() {
    if (exitRequested_) {
        return;
    }
    CAboutDlg about(app_.GetLanguage(), this);
    about.setWindowModality(Qt::WindowModal);
    about.exec();
}

void CSentinexDlg::closeEvent(QCloseEvent* event) {
    if (exitRequested_) {
        event->accept();
        ExitAgent();
        return;
    }
    // The agent keeps running in the notification area.
    event->ignore();
    HideToTray();
}

void CSentinexDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CSentinexDlg::contextMenuEvent(QContextMenuEvent* event) {
    // The About item that the window's system menu would carry.
    QMenu menu(this);
    menu.addAction(Text(kAboutMenuText), this, &CSentinexDlg::ShowAboutBox);
    menu.exec(event->globalPos());
}

void CSentinexDlg::ShowAllTargets() {
    std::lock_guard<CLock> guard(targetList_->GetLock());
    targetList_->SetRedraw(false);
    targetList_->DeleteAllItems();
    CAlarmEventPublisher& publisher = controller_.GetPublisher();
    const auto counters = publisher.GetCounters();
    for (const auto& [id, target] : publisher.GetTargets()) {
        const int row = AddTargetRow(id, target.GetTargetUrl(), publisher.GetStatus(id));
        if (row >= 0) {
            ShowCounters(*targetList_, row, Find(counters, id));
        }
    }
    targetList_->SetRedraw(true);
    targetList_->repaint();
}

void CSentinexDlg::ShowConfiguredTargets() {
    std::lock_guard<CLock> guard(targetList_->GetLock());
    targetList_->SetRedraw(false);
    targetList_->DeleteAllItems();
    // In ID order, as the running publisher lists them.
    const CAlarmEventPublisherItems configured =
        app_.GetSettings().Option_GetAlarmEventPublisherItems();
    std::map<int, CAlarmEventPublisherItem> targets;
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        targets.emplace(target.GetID(), target);
    }
    for (const auto& [id, target] : targets) {
        CAlarmEventPublisherItemStatus status;
        controller_.GetPublisher().LoadPublisherStatus(target, status);
        AddTargetRow(id, target.GetTargetUrl(), status);
    }
    targetList_->SetRedraw(true);
    targetList_->repaint();
}

int CSentinexDlg::AddTargetRow(int id, const std::string& url,
                               const CAlarmEventPublisherItemStatus& status) {
    const int row = targetList_->InsertItem(targetList_->GetItemCount(), kIdColumn, Decimal(id),
                                            static_cast<uint64_t>(id));
    if (row < 0) {
        return row;
    }
    targetList_->SetItemText(row, kTypeColumn, Text(kTargetTypeText));
    targetList_->SetItemText(row, kUrlColumn, AnsiToQString(url));
    SetStatusColumns(row, status);
    return row;
}

void CSentinexDlg::SetStatusColumns(int row, const CAlarmEventPublisherItemStatus& status) {
    targetList_->SetItemText(row, kExecutedColumn,
                             AnsiToQString(status.GetLastDateTimeExecutedLocal()));
    targetList_->SetItemText(row, kErrorColumn, Decimal(status.GetLastErrorCode()));
}

void CSentinexDlg::UpdateStatuses() {
    std::lock_guard<CLock> guard(targetList_->GetLock());
    targetList_->SetRedraw(false);
    CAlarmEventPublisher& publisher = controller_.GetPublisher();
    const auto counters = publisher.GetCounters();
    for (int row = 0; row < targetList_->GetItemCount(); ++row) {
        const int id = static_cast<int>(targetList_->GetItemData(row));
        if (publisher.GetTarget(id).GetID() < 1) {
            continue;  // no longer a target: the row stays as it was
        }
        SetStatusColumns(row, publisher.GetStatus(id));
        ShowCounters(*targetList_, row, Find(counters, id));
    }
    targetList_->SetRedraw(true);
    targetList_->repaint();
}

void CSentinexDlg::EnableOptions(bool enable) {
    optionButton_->setEnabled(enable);
}

void CSentinexDlg::SetToggleCaption(int textNumber) {
    startButton_->setText(Text(textNumber));
}

void CSentinexDlg::StartRefreshTimer() {
    refreshTimer_.start();
}

void CSentinexDlg::StopRefreshTimer() {
    refreshTimer_.stop();
}

void CSentinexDlg::HideWindow() {
    HideToTray();
}

void CSentinexDlg::ShowTrayIcon() {
    if (!trayCreated_) {
        trayCreated_ = true;
        tray_.Create(windowTitle(), windowIcon());
        tray_.SetMenuDefaultItem(CSystemTray::kOpenCommand, false);
        tray_.SetMenuItemText(CSystemTray::kOpenCommand, Text(kOpenText));
        tray_.SetMenuItemText(CSystemTray::kAboutCommand, Text(kAboutMenuText));
        tray_.SetMenuItemText(CSystemTray::kExitCommand, Text(kExitText));
    }
    tray_.ShowIcon();
}

void CSentinexDlg::RemoveTrayIcon() {
    tray_.HideIcon();
}
