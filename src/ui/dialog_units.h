#pragma once
// CDialogUnits converts the dialog-template units in which the windows are laid
// out into pixels for a given dialog font: a horizontal unit is a quarter of
// the font's average character width, a vertical unit an eighth of its height.
// The average width is that of the 52 Latin letters, the measure dialog
// templates were designed against. A value object; use it on the UI thread.

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

class CDialogUnits {
  public:
    // Measures `font` (normally the dialog's own font).
    explicit CDialogUnits(const QFont& font);
    // Base units given directly (tests, or a font measured elsewhere).
    CDialogUnits(int averageCharWidth, int charHeight);

    int X(int units) const;
    int Y(int units) const;
    QPoint Point(int x, int y) const { return {X(x), Y(y)}; }
    QSize Size(int width, int height) const { return {X(width), Y(height)}; }
    // A template rectangle (left, top, width, height) in pixels.
    QRect Rect(int x, int y, int width, int height) const;

    int AverageCharWidth() const { return averageCharWidth_; }
    int CharHeight() const { return charHeight_; }

  private:
    int averageCharWidth_;
    int charHeight_;
};
