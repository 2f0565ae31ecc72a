#pragma once
// CAboutDlg: the About box of the main window (icon, product and version, OK),
// with its caption and texts from the language files. Shown modally on the UI
// thread.

#include <QDialog>

class CMultiLang;

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kWidthUnits = 170;
    static constexpr int kHeightUnits = 62;
    // Language texts.
    static constexpr int kCaptionText = 45;
    static constexpr int kVersionText = 46;
    static constexpr int kOkText = 47;

    // `texts` is read during construction only.
    explicit CAboutDlg(const CMultiLang& texts, QWidget* parent = nullptr);
};
