#include "ui/sentinex_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QWindow>
#include <algorithm>
#include <iterator>
#include <map>

#include "app/sentinex_app.h"
#include "config/local_app_settings.h"
#include "delivery/alarm_event_publisher_item_status.h"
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
// window's edges when it is resized. The summary line sits between the list
// and the buttons.
constexpr int kMarginUnits = 7;
constexpr int kStatusLabelRect[] = {7, 7, 21, 8};
constexpr int kListTopUnits = 19;
constexpr int kButtonWidthUnits = 50;
constexpr int kButtonHeightUnits = 14;
constexpr int kSummaryHeightUnits = 9;
constexpr int kSummaryGapUnits = 2;  // above and below the summary line

// The target list's columns: header text and width in dialog units, so that
// they keep their share of the window whatever the font. ID, Url, State and
// the four counters fit the template's width; Type (the same on every row)
// and Description (empty) come last.
struct ColumnLayout {
    int headerText;
    int widthUnits;
};
constexpr ColumnLayout kColumns[] = {{6, 24}, {12, 140}, {55, 110}, {51, 38}, {52, 38}, {53, 38},
                                     {54, 38}, {10, 90}, {14, 30}, {7, 60},  {8, 100}};
static_assert(std::size(kColumns) == CSentinexDlg::kDescriptionColumn + 1);

// Language texts of the states, the summary line and the tray.
constexpr int kDeliveredText = 51;
constexpr int kNeverRunText = 56;
constexpr int kUnreachableText = 57;
constexpr int kLoginRefusedText = 58;  // %1: the HTTP code
constexpr int kTlsRejectedText = 59;
constexpr int kServerAnsweredText = 60;  // %1: the HTTP code
constexpr int kStoppedText = 61;
constexpr int kDeliveryFailedText = 62;
constexpr int kForwardingText = 63;
constexpr int kNotForwardingText = 64;
constexpr int kDeliveryModeText = 65;
constexpr int kAlarmsReceivedText = 66;
constexpr int kEventsDeliveredText = 67;
constexpr int kEventsDroppedText = 68;
constexpr int kNotForwardedText = 69;
constexpr int kTrayForwardingText = 70;  // %1 of %2 targets delivering, %3 dropped today
constexpr int kTrayStoppedText = 71;
constexpr int kFailingTitleText = 72;
constexpr int kFailingBodyText = 73;  // %1 ID, %2 URL, %3 state word
constexpr int kMemoryModeText = 83;
constexpr int kDurableModeText = 84;

constexpr const char* kSummarySeparator = "  \u00b7  ";
constexpr const char* kAppearanceSubscriber = "CSentinexDlg";

QString Decimal(int value) {
    return QString::number(value);
}

// `text` with its %1.. replaced in one pass (a URL's own "%2" stays); a text
// without markers (a missing language file) as it is.
QString Arg(const QString& text, const QString& a) {
    return text.contains(QLatin1Char('%')) ? text.arg(a) : text;
}
QString Arg(const QString& text, const QString& a, const QString& b, const QString& c) {
    return text.contains(QLatin1Char('%')) ? text.arg(a, b, c) : text;
}

// Fills the counter columns of `row` from `counters` (blank when none).
void ShowCounters(CListCtrlEx& list, int row, const CTargetCounters* counters) {
    auto text = [&](auto value) { return counters ? QString::number(value) : QString(); };
    list.SetItemText(row, CSentinexDlg::kDeliveredColumn,
                     text(counters ? counters->delivered.load() : 0));
    list.SetItemText(row, CSentinexDlg::kFailedColumn,
                     text(counters ? counters->failedAttempts.load() : 0));
    list.SetItemText(row, CSentinexDlg::kDroppedColumn,
                     text(counters ? counters->GetDroppedTotal() : 0));
    list.SetItemText(row, CSentinexDlg::kWaitingColumn,
                     text(counters ? counters->waiting.load() : 0));
}

const CTargetCounters* Find(const std::map<int, std::shared_ptr<const CTargetCounters>>& counters,
                            int id) {
    auto it = counters.find(id);
    return it == counters.end() ? nullptr : it->second.get();
}

// What a row's State column says.
struct TargetState {
    int text = kNeverRunText;
    int code = 0;  // the text's %1 when above 0
    bool failing = false;
    bool failedThisRun = false;  // the failure was seen by this run's exchanges
    std::string line;            // that failure's first error line
};

// Stopped: "Stopped" alone, since nothing is being delivered; the last
// outcome stays readable in the Last Executed and Error columns. Running:
// the last exchange's outcome in this run, else the saved one, else "Never run".
TargetState DescribeTarget(bool running, const CTargetCounters* counters,
                           const CAlarmEventPublisherItemStatus& status) {
    TargetState state;
    if (!running) {
        state.text = kStoppedText;
        return state;
    }
    const FailureKind kind = counters ? counters->GetLastFailureKind() : FailureKind::kNone;
    const int code = counters ? counters->lastErrorCode.load(std::memory_order_relaxed) : 0;
    switch (kind) {
        case FailureKind::kNone:
            break;
        case FailureKind::kUnreachable:
            state.text = kUnreachableText;
            break;
        case FailureKind::kTlsRejected:
            state.text = kTlsRejectedText;
            break;
        case FailureKind::kLoginRefused:
            // A refusal inside a 200 answer has no code to name.
            state.text = code > 0 ? kLoginRefusedText : kDeliveryFailedText;
            break;
        case FailureKind::kServerAnswered:
            state.text = code > 0 ? kServerAnsweredText : kDeliveryFailedText;
            break;
    }
    if (kind != FailureKind::kNone) {
        state.code = code;
        state.failing = true;
        state.failedThisRun = true;
        state.line = counters->GetLastFailureLine();
        return state;
    }
    if (counters && counters->lastSuccessTime.load(std::memory_order_relaxed) > 0) {
        state.text = kDeliveredText;
    } else if (!status.GetLastDateTimeExecuted().empty()) {
        // Only the stored code is known: none, or that the post or its answer failed.
        state.failing = status.GetLastErrorCode() != CAlarmEventPublisher::kErrorNone;
        state.text = state.failing ? kDeliveryFailedText : kDeliveredText;
    }
    return state;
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
    targetList_->Subscribe(kAppearanceSubscriber, &CSentinexDlg::OnListMessage, this, nullptr);

    summaryLabel_ = new QLabel(this);
    summaryLabel_->setObjectName(QStringLiteral("summaryLabel"));
    summaryLabel_->setTextFormat(Qt::PlainText);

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
    // Alarms keep arriving while stopped: the summary counts them then too.
    summaryTimer_.setInterval(kRefreshPeriodMs);
    connect(&summaryTimer_, &QTimer::timeout, this, &CSentinexDlg::UpdateSummary);
    minimisePoll_.setInterval(kMinimisePollMs);
    connect(&minimisePoll_, &QTimer::timeout, this, &CSentinexDlg::OnMinimisePoll);
}

CSentinexDlg::~CSentinexDlg() {
    SaveWindowSize();
    summaryTimer_.stop();
    controller_.Shutdown();
    // The list outlives the members its appearance query reads.
    targetList_->Unsubscribe(kAppearanceSubscriber);
}

void CSentinexDlg::LayOutControls() {
    const CDialogUnits units(font());
    const int margin = units.X(kMarginUnits);
    const QSize button = units.Size(kButtonWidthUnits, kButtonHeightUnits);
    const int buttonTop = height() - units.Y(kMarginUnits) - button.height();
    const int listTop = units.Y(kListTopUnits);
    const int summaryHeight = units.Y(kSummaryHeightUnits);
    const int summaryTop = buttonTop - units.Y(kSummaryGapUnits) - summaryHeight;
    const int innerWidth = std::max(0, width() - 2 * margin);
    targetList_->setGeometry(margin, listTop, innerWidth,
                             std::max(0, summaryTop - units.Y(kSummaryGapUnits) - listTop));
    summaryLabel_->setGeometry(margin, summaryTop, innerWidth, summaryHeight);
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

    const CDialogUnits units(font());
    for (const ColumnLayout& column : kColumns) {
        targetList_->InsertColumn(targetList_->columnCount(), Text(column.headerText),
                                  units.X(column.widthUnits));
    }
    // The summary counts from here.
    const CIntakeCounters& intake = GetIntakeCounters();
    receivedAtStart_ = intake.alarmsReceived.load(std::memory_order_relaxed);
    notForwardedAtStart_ = intake.alarmsNotForwarded.load(std::memory_order_relaxed);
    dropDay_ = QDate::currentDate();
    summaryTimer_.start();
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
        ShowAllTargets();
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
    // Saved targets show at once; a page saved on leaving it shows at the end.
    connect(&options, &CDlgOptionMain::pageSaved, this, &CSentinexDlg::ShowAllTargets);
    options.exec();
    optionsOpen_ = false;
    ShowAllTargets();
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
        if (result.applied) {
            ShowAllTargets();  // stopped too: the list shows the file's targets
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
    if (!controller_.IsRunning()) {
        ShowConfiguredTargets();
        return;
    }
    {
        std::lock_guard<CLock> guard(targetList_->GetLock());
        targetList_->SetRedraw(false);
        targetList_->DeleteAllItems();
        failingIds_.clear();
        CAlarmEventPublisher& publisher = controller_.GetPublisher();
        const auto counters = publisher.GetCounters();
        const auto targets = publisher.GetTargets();
        for (const auto& [id, target] : targets) {
            AddTargetRow(id, target.GetTargetUrl(), publisher.GetStatus(id), Find(counters, id));
        }
        // Targets a reload removed are forgotten; one added again is new.
        std::erase_if(failureSeen_, [&](const auto& seen) { return !targets.contains(seen.first); });
        targetList_->SetRedraw(true);
        targetList_->repaint();
    }
    UpdateSummary();
}

void CSentinexDlg::ShowConfiguredTargets() {
    {
        std::lock_guard<CLock> guard(targetList_->GetLock());
        targetList_->SetRedraw(false);
        targetList_->DeleteAllItems();
        failingIds_.clear();
        // The next run's first failure is a failure start again.
        failureSeen_.clear();
        // In ID order, as the running publisher lists them.
        const CAlarmEventPublisherItems configured =
            app_.GetSettings().Option_GetAlarmEventPublisherItems();
        std::map<int, CAlarmEventPublisherItem> targets;
        for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
            targets.emplace(target.GetID(), target);
        }
        // The counters of the last run, while the publisher still has them.
        const auto counters = controller_.GetPublisher().GetCounters();
        for (const auto& [id, target] : targets) {
            CAlarmEventPublisherItemStatus status;
            controller_.GetPublisher().LoadPublisherStatus(target, status);
            AddTargetRow(id, target.GetTargetUrl(), status, Find(counters, id));
        }
        targetList_->SetRedraw(true);
        targetList_->repaint();
    }
    UpdateSummary();
}

int CSentinexDlg::AddTargetRow(int id, const std::string& url,
                               const CAlarmEventPublisherItemStatus& status,
                               const CTargetCounters* counters) {
    const int row = targetList_->InsertItem(targetList_->GetItemCount(), kIdColumn, Decimal(id),
                                            static_cast<uint64_t>(id));
    if (row < 0) {
        return row;
    }
    targetList_->SetItemText(row, kTypeColumn, Text(kTargetTypeText));
    targetList_->SetItemText(row, kUrlColumn, AnsiToQString(url));
    targetList_->SetItemText(row, kDescriptionColumn, QString());
    SetStatusColumns(row, status, counters);
    return row;
}

void CSentinexDlg::SetStatusColumns(int row, const CAlarmEventPublisherItemStatus& status,
                                    const CTargetCounters* counters) {
    const int id = static_cast<int>(targetList_->GetItemData(row));
    const bool running = controller_.IsRunning();
    const TargetState state = DescribeTarget(running, counters, status);
    const QString word =
        state.code > 0 ? Arg(Text(state.text), Decimal(state.code)) : Text(state.text);
    targetList_->SetItemText(row, kExecutedColumn,
                             AnsiToQString(status.GetLastDateTimeExecutedLocal()));
    targetList_->SetItemText(row, kErrorColumn, Decimal(status.GetLastErrorCode()));
    targetList_->SetItemText(row, kStateColumn, word);
    ShowCounters(*targetList_, row, counters);

    // Marked by an icon as well as by colour, and the log line at hand.
    targetList_->SetItemIcon(row, kStateColumn,
                             state.failing ? style()->standardIcon(QStyle::SP_MessageBoxWarning)
                                           : QIcon());
    const QString tip = !state.failing     ? QString()
                        : state.line.empty() ? word
                                             : AnsiToQString(state.line);
    for (int column = 0; column < targetList_->columnCount(); ++column) {
        targetList_->SetItemToolTip(row, column, tip);
    }
    if (state.failing) {
        failingIds_.insert(id);
    } else {
        failingIds_.erase(id);
    }

    if (!running) {
        return;
    }
    // One notification when a failure starts: not again while it lasts, and
    // not for a failure only the saved status remembers.
    bool& seen = failureSeen_[id];
    if (state.failedThisRun && !seen && IsNotifyOn()) {
        tray_.ShowMessage(Text(kFailingTitleText),
                          Arg(Text(kFailingBodyText), Decimal(id),
                              targetList_->GetItemText(row, kUrlColumn), word));
    }
    seen = state.failedThisRun;
}

bool CSentinexDlg::IsNotifyOn() {
    return app_.GetSettings().GetInt(kSettingsCategoryGeneral, kOptionNotifyTargetFailing,
                                     kDefaultNotifyTargetFailing) != 0;
}

void CSentinexDlg::OnListMessage(PublishedMessage* message) {
    if (message->topic != CListCtrlEx::kQueryItemAppearanceTopic) {
        return;
    }
    auto* window = static_cast<CSentinexDlg*>(message->context1);
    const int row = static_cast<int>(message->argument1);
    const int id = static_cast<int>(window->targetList_->GetItemData(row));
    if (window->failingIds_.contains(id)) {
        auto* appearance =
            reinterpret_cast<CListCtrlEx::ItemAppearance*>(static_cast<uintptr_t>(message->argument2));
        appearance->textColor = kFailingTextColor;
        appearance->backgroundColor = kFailingBackgroundColor;
    }
}

void CSentinexDlg::UpdateStatuses() {
    {
        std::lock_guard<CLock> guard(targetList_->GetLock());
        targetList_->SetRedraw(false);
        CAlarmEventPublisher& publisher = controller_.GetPublisher();
        const auto counters = publisher.GetCounters();
        for (int row = 0; row < targetList_->GetItemCount(); ++row) {
            const int id = static_cast<int>(targetList_->GetItemData(row));
            if (publisher.GetTarget(id).GetID() < 1) {
                continue;  // no longer a target: the row stays as it was
            }
            SetStatusColumns(row, publisher.GetStatus(id), Find(counters, id));
        }
        targetList_->SetRedraw(true);
        targetList_->repaint();
    }
    UpdateSummary();
}

void CSentinexDlg::AccountCounters(
    const std::map<int, std::shared_ptr<const CTargetCounters>>& counters) {
    const QDate today = QDate::currentDate();
    if (today != dropDay_) {
        dropDay_ = today;
        droppedToday_ = 0;
    }
    // A Start or a reload gives a target new counters, which count from 0.
    std::map<int, CountedTarget> counted;
    for (const auto& [id, current] : counters) {
        CountedTarget mark;
        const auto before = counted_.find(id);
        if (before != counted_.end() && before->second.counters == current) {
            mark = before->second;
        }
        const uint64_t delivered = current->delivered.load(std::memory_order_relaxed);
        const uint64_t dropped = current->GetDroppedTotal();
        deliveredSinceStart_ += delivered > mark.delivered ? delivered - mark.delivered : 0;
        const uint64_t newDrops = dropped > mark.dropped ? dropped - mark.dropped : 0;
        droppedSinceStart_ += newDrops;
        droppedToday_ += newDrops;
        counted.emplace(id, CountedTarget{current, delivered, dropped});
    }
    counted_ = std::move(counted);
}

void CSentinexDlg::UpdateSummary() {
    CAlarmEventPublisher& publisher = controller_.GetPublisher();
    AccountCounters(publisher.GetCounters());
    const bool running = controller_.IsRunning();
    const CIntakeCounters& intake = GetIntakeCounters();
    const uint64_t received = intake.alarmsReceived.load(std::memory_order_relaxed);
    QStringList parts;
    parts << Text(running ? kForwardingText : kNotForwardingText);
    parts << Arg(Text(kDeliveryModeText),
                 Text(publisher.IsDurable() ? kDurableModeText : kMemoryModeText));
    parts << Arg(Text(kAlarmsReceivedText), QString::number(received - receivedAtStart_));
    parts << Arg(Text(kEventsDeliveredText), QString::number(deliveredSinceStart_));
    parts << Arg(Text(kEventsDroppedText), QString::number(droppedSinceStart_));
    if (!running) {
        const uint64_t notForwarded = intake.alarmsNotForwarded.load(std::memory_order_relaxed);
        parts << Arg(Text(kNotForwardedText), QString::number(notForwarded - notForwardedAtStart_));
    }
    const QString summary = parts.join(QString::fromUtf8(kSummarySeparator));
    if (summary != summaryLabel_->text()) {
        summaryLabel_->setText(summary);
        summaryLabel_->setToolTip(summary);  // the whole line, should the window be narrow
    }
    UpdateTray();
}

void CSentinexDlg::UpdateTray() {
    if (!trayCreated_) {
        return;
    }
    const bool running = controller_.IsRunning();
    const AgentIconState state = !running             ? AgentIconState::kStopped
                                 : failingIds_.empty() ? AgentIconState::kForwarding
                                                       : AgentIconState::kFailing;
    QString tip = Text(kTrayStoppedText);
    if (running) {
        const int targets = targetList_->GetItemCount();
        const int delivering = std::max(0, targets - static_cast<int>(failingIds_.size()));
        tip = Arg(Text(kTrayForwardingText), Decimal(delivering), Decimal(targets),
                  QString::number(droppedToday_));
    }
    if (tip.isEmpty()) {
        tip = windowTitle();
    }
    if (static_cast<int>(state) != trayState_) {
        trayState_ = static_cast<int>(state);
        tray_.SetIcon(GetAgentStateIcon(state));
    }
    if (tip != trayTip_) {
        trayTip_ = tip;
        tray_.SetTip(tip);
    }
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
        tray_.Create(windowTitle(), GetAgentStateIcon(AgentIconState::kStopped));
        trayState_ = static_cast<int>(AgentIconState::kStopped);
        tray_.SetMenuDefaultItem(CSystemTray::kOpenCommand, false);
        tray_.SetMenuItemText(CSystemTray::kOpenCommand, Text(kOpenText));
        tray_.SetMenuItemText(CSystemTray::kAboutCommand, Text(kAboutMenuText));
        tray_.SetMenuItemText(CSystemTray::kExitCommand, Text(kExitText));
    }
    tray_.ShowIcon();
    UpdateTray();
}

void CSentinexDlg::RemoveTrayIcon() {
    tray_.HideIcon();
}
