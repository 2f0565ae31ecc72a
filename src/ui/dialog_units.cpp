/*
 * Turns dialog units into pixels by measuring a font once and scaling each coordinate with rounded
 * integer arithmetic: X by the average letter width over 4, Y by the line height over 8. Both base
 * units are kept at 1 or more.
 */
#include "ui/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <algorithm>

namespace {

constexpr int kHorizontalUnitsPerChar = 4;
constexpr int kVerticalUnitsPerChar = 8;
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetLength = 52;

// Rounds a * b / c to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
    // Widened so that the product of two ints cannot overflow before the division.
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    // X(14) at width 6 gives (84 + 2) / 4 = 21; a product of -18 gives (-18 - 2) / 4 = -5.
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

CDialogUnits::CDialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The rounded mean width of the letters, as dialog base units are measured.
    const int alphabetWidth = metrics.horizontalAdvance(QString::fromLatin1(kAlphabet));
    // The advance covers 52 letters, so dividing by 26 gives twice the mean width, and (+1)/2
    // rounds it half up: 338 pixels gives 13, then 7.
    averageCharWidth_ = std::max(1, (alphabetWidth / 26 + 1) / 2);
    charHeight_ = std::max(1, metrics.height());
}

CDialogUnits::CDialogUnits(int averageCharWidth, int charHeight)
    : averageCharWidth_(std::max(1, averageCharWidth)), charHeight_(std::max(1, charHeight)) {}

int CDialogUnits::X(int units) const {
    return MulDiv(units, averageCharWidth_, kHorizontalUnitsPerChar);
}

int CDialogUnits::Y(int units) const {
    return MulDiv(units, charHeight_, kVerticalUnitsPerChar);
}

QRect CDialogUnits::Rect(int x, int y, int width, int height) const {
    return {X(x), Y(y), X(width), Y(height)};
}
