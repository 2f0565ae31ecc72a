/*
 * Builds the About box at a fixed size, with every child placed in dialog units measured from the
 * dialog's own Tahoma 9-point font, so the layout scales with that font. Caption, version line and
 * OK text come from the language texts, and the version line's placeholder takes SENTINEX_VERSION.
 */
#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "foundation/multi_lang.h"
#include "ui/app_icon.h"
#include "ui/dialog_units.h"
#include "ui/text_edge.h"

namespace {

constexpr const char* kDialogFontFamily = "Tahoma";
constexpr int kDialogFontPoints = 9;

}  // namespace

CAboutDlg::CAboutDlg(const CMultiLang& texts, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutDlg"));
    setFont(QFont(kDialogFontFamily, kDialogFontPoints));
    setWindowTitle(AnsiToQString(texts.GetText(kCaptionText)));
    setWindowIcon(GetApplicationIcon());
    // Measured only after setFont, so the sizes follow this font and not one inherited from the
    // parent.
    const CDialogUnits units(font());
    setFixedSize(units.Size(kWidthUnits, kHeightUnits));

    auto* icon = new QLabel(this);  // children are owned by the dialog
    icon->setPixmap(GetApplicationIcon().pixmap(32, 32));
    icon->setGeometry(units.Rect(14, 14, 21, 20));

    // One version everywhere: the build's, as --version and the packages say.
    auto* version = new QLabel(
        AnsiToQString(texts.GetText(kVersionText)).arg(QStringLiteral(SENTINEX_VERSION)), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setGeometry(units.Rect(42, 14, 114, 8));

    auto* ok = new QPushButton(AnsiToQString(texts.GetText(kOkText)), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setGeometry(units.Rect(113, 41, 50, 14));
    // As the default button, OK runs accept and closes the dialog.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
