#pragma once
// CAboutDlg: the About box of the main window (icon, product and version, OK).
// Shown modally on the UI thread.

#include <QDialog>

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kWidthUnits = 170;
    static constexpr int kHeightUnits = 62;

    explicit CAboutDlg(QWidget* parent = nullptr);
};
