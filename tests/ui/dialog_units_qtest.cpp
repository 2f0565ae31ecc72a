/*
 * Checks CDialogUnits conversions. Parameterised cases give fixed base units and a rectangle in
 * dialog units and compare Rect's pixel result. A font test checks that measured base units grow
 * with the font's pixel size.
 */
#include "ui/dialog_units.h"

#include <gtest/gtest.h>

namespace {

struct DialogUnitCase {
    int averageCharWidth;
    int charHeight;
    QRect units;
    QRect pixels;
};

class DialogUnitsTest : public testing::TestWithParam<DialogUnitCase> {};

TEST_P(DialogUnitsTest, ConvertsTemplateRectanglesWithTheFontsBaseUnits) {
    const DialogUnitCase& c = GetParam();
    const CDialogUnits units(c.averageCharWidth, c.charHeight);
    EXPECT_EQ(units.Rect(c.units.x(), c.units.y(), c.units.width(), c.units.height()), c.pixels);
}

// The expected pixels equal the horizontal units × width / 4 and the vertical units × height / 8,
// rounded. For the first case that is x 7·6/4=10.5→11, y 7·13/8≈11.4→11 and height
// 14·13/8=22.75→23. The third case rounds 3.5→4, 1.5→2 and 4.5→5.
INSTANTIATE_TEST_SUITE_P(BaseUnits, DialogUnitsTest,
                         testing::Values(
                             // The classic 8-point font: 6 x 13 pixels per character.
                             DialogUnitCase{6, 13, QRect(7, 7, 50, 14), QRect(11, 11, 75, 23)},
                             // Exact multiples stay exact.
                             DialogUnitCase{8, 16, QRect(4, 8, 100, 80), QRect(8, 16, 200, 160)},
                             // Halves round away from zero.
                             DialogUnitCase{7, 12, QRect(2, 1, 0, 3), QRect(4, 2, 0, 5)}));

TEST(DialogUnitsFontTest, MeasuresTheFontGiven) {
    QFont small("DejaVu Sans");
    small.setPixelSize(10);
    QFont large = small;
    large.setPixelSize(20);
    const CDialogUnits smallUnits(small);
    const CDialogUnits largeUnits(large);
    EXPECT_GT(smallUnits.AverageCharWidth(), 0);
    EXPECT_GT(largeUnits.AverageCharWidth(), smallUnits.AverageCharWidth());
    EXPECT_GT(largeUnits.CharHeight(), smallUnits.CharHeight());
    // 8 vertical units are 8·h/8, exactly one character height.
    EXPECT_EQ(largeUnits.Y(8), largeUnits.CharHeight());
}

}  // namespace
