#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/app_icon.h"
#include "ui/dialog_units.h"

namespace {

constexpr const char* kDialogFontFamily = "Tahoma";
constexpr int kDialogFontPoints = 9;

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setFont(QFont(kDialogFontFamily, kDialogFontPoints));
    setWindowTitle(QString::fromUtf8("Sentinex 정보"));
    setWindowIcon(GetApplicationIcon());
    const CDialogUnits units(font());
    setFixedSize(units.Size(kWidthUnits, kHeightUnits));

    auto* icon = new QLabel(this);  // children are owned by the dialog
    icon->setPixmap(GetApplicationIcon().pixmap(32, 32));
    icon->setGeometry(units.Rect(14, 14, 21, 20));

    auto* version = new QLabel(QString::fromUtf8("Sentinex, 버전 1.0"), this);
    version->setGeometry(units.Rect(42, 14, 114, 8));

    auto* ok = new QPushButton(QString::fromUtf8("확인"), this);
    ok->setGeometry(units.Rect(113, 41, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
