#include "ui/sentinex_dlg.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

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
constexpr const char* kAboutMenuText = "Sentinex 정보(&A)...";

// The target list's columns: header text and width in pixels.
struct ColumnLayout {
    int headerText;
    int width;
};
// After the status columns, the delivery counters (texts 44..47).
constexpr ColumnLayout kColumns[] = {{6, 50},  {7, 150}, {8, 250}, {12, 250}, {10, 250},
                                     {14, 50}, {44, 80}, {45, 80}, {46, 80},  {47, 80}};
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
                          Qt::WindowCloseButtonHint),
      app_(app),
      startRequested_(line.start),
      hideAtStart_(line.hide),
      controller_(*this, app.GetSettings(), app.GetHiddenSettings(), app.GetEventServer(),
                  &app.GetLanguage()) {
    setFont(QFont(kDialogFontFamily, kDialogFontPoints));
    setWindowTitle(QString::fromLatin1(kCaption));
    setWindowIcon(GetApplicationIcon());
    const CDialogUnits units(font());
    setFixedSize(units.Size(kWidthUnits, kHeightUnits));

    statusLabel_ = new QLabel(QStringLiteral("Status"), this);
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    statusLabel_->setGeometry(units.Rect(7, 7, 21, 8));

    targetList_ = new CListCtrlEx(this);
    targetList_->setObjectName(QStringLiteral("targetList"));
    targetList_->setGeometry(units.Rect(7, 19, 505, 253));

    optionButton_ = new QPushButton(QStringLiteral("Option..."), this);
    optionButton_->setObjectName(QStringLiteral("optionButton"));
    optionButton_->setGeometry(units.Rect(7, 277, 50, 14));

    startButton_ = new QPushButton(QStringLiteral("Start"), this);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setGeometry(units.Rect(462, 277, 50, 14));

    for (QPushButton* button : {optionButton_, startButton_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(optionButton_, &QPushButton::clicked, this, &CSentinexDlg::OnOptionButton);
    connect(startButton_, &QPushButton::clicked, this, [this] { controller_.ToggleRunning(); });
    connect(&tray_, &CSystemTray::commandRequested, this, &CSentinexDlg::OnTrayCommand);
    refreshTimer_.setInterval(kRefreshPeriodMs);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { controller_.OnRefreshTimer(); });
}

CSentinexDlg::~CSentinexDlg() {
    controller_.Shutdown();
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
    if (runLoop_) {
        runLoop_->exit(0);
    }
}

void CSentinexDlg::OnTrayCommand(int command) {
    if (command == CSystemTray::kOpenCommand) {
        OpenWindow();
    } else if (command == CSystemTray::kExitCommand) {
        ExitAgent();
    }
}

void CSentinexDlg::OnOptionButton() {
    CDlgOptionMain options(app_, controller_.GetMapper(), this);
    options.exec();
}

void CSentinexDlg::ShowAboutBox() {
    CAboutDlg about(this);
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
    hide();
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
    menu.addAction(QString::fromUtf8(kAboutMenuText), this, &CSentinexDlg::ShowAboutBox);
    menu.exec(event->globalPos());
}

void CSentinexDlg::ShowAllTargets() {
    std::lock_guard<CLock> guard(targetList_->GetLock());
    targetList_->SetRedraw(false);
    targetList_->DeleteAllItems();
    CAlarmEventPublisher& publisher = controller_.GetPublisher();
    const QString type = Text(kTargetTypeText);
    const auto counters = publisher.GetCounters();
    for (const auto& [id, target] : publisher.GetTargets()) {
        const CAlarmEventPublisherItemStatus status = publisher.GetStatus(id);
        const int row = targetList_->InsertItem(targetList_->GetItemCount(), kIdColumn, Decimal(id),
                                                static_cast<uint64_t>(id));
        if (row < 0) {
            continue;
        }
        targetList_->SetItemText(row, kTypeColumn, type);
        targetList_->SetItemText(row, kUrlColumn, AnsiToQString(target.GetTargetUrl()));
        targetList_->SetItemText(row, kExecutedColumn,
                                 AnsiToQString(status.GetLastDateTimeExecutedLocal()));
        targetList_->SetItemText(row, kErrorColumn, Decimal(status.GetLastErrorCode()));
        ShowCounters(*targetList_, row, Find(counters, id));
    }
    targetList_->SetRedraw(true);
    targetList_->repaint();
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
        const CAlarmEventPublisherItemStatus status = publisher.GetStatus(id);
        targetList_->SetItemText(row, kExecutedColumn,
                                 AnsiToQString(status.GetLastDateTimeExecutedLocal()));
        targetList_->SetItemText(row, kErrorColumn, Decimal(status.GetLastErrorCode()));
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
    hide();
}

void CSentinexDlg::ShowTrayIcon() {
    if (!trayCreated_) {
        trayCreated_ = true;
        tray_.Create(windowTitle(), windowIcon());
        tray_.SetMenuDefaultItem(CSystemTray::kOpenCommand, false);
        tray_.SetMenuItemText(CSystemTray::kOpenCommand, Text(kOpenText));
        tray_.SetMenuItemText(CSystemTray::kExitCommand, Text(kExitText));
    }
    tray_.ShowIcon();
}

void CSentinexDlg::RemoveTrayIcon() {
    tray_.HideIcon();
}
