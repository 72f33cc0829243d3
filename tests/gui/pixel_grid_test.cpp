/*
 * Checks the pixel grid arithmetic on fixed numbers, with no window: the step for a display scale,
 * then rectangles and sizes widened to multiples of such a step.
 */
#include "gui/pixel_grid.h"

#include <gtest/gtest.h>

using namespace kelp6;

TEST(PixelGrid, StepLandsOnWholePixels) {
    // At 1.2, 5 logical pixels make 6 device pixels; at 1.25, 4 make 5. 1.1999999 still counts as
    // 1.2, and 0 means no step was found.
    const std::pair<double, int> table[] = {{1.0, 1},       {2.0, 1}, {1.2, 5},
                                            {2.4, 5},       {1.5, 2}, {1.25, 4},
                                            {1.1999999, 5}, {0.0, 0}, {1.0 / 3.0 * 0.97, 0}};
    for (const auto& [scale, step] : table)
        EXPECT_EQ(pixelGridStep(scale), step) << scale;
}

TEST(PixelGrid, RectsWidenToTheGridWithinTheWindow) {
    // 307 is no multiple of 5, so a right edge at 306 would widen to 310 but stops at 307, giving
    // width 297.
    const QRect window(0, 0, 307, 221);
    struct Case {
        QRect in, out;
    } table[] = {
        {QRect(10, 25, 26, 28), QRect(10, 25, 30, 30)},     // the activity indicator
        {QRect(41, 26, 82, 27), QRect(40, 25, 85, 30)},     // "+", edges between pixels
        {QRect(10, 60, 296, 158), QRect(10, 60, 297, 160)}, // clipped by the window
        {QRect(0, 0, 5, 5), QRect(0, 0, 5, 5)},             // already on the grid
    };
    for (const Case& c : table)
        EXPECT_EQ(snapOutward(c.in, 5, window), c.out) << c.in.x() << "," << c.in.y();
}

TEST(PixelGrid, WindowSizesGrowToTheGrid) {
    EXPECT_EQ(snapUp(QSize(369, 240), 5), QSize(370, 240));
    EXPECT_EQ(snapUp(QSize(370, 241), 5), QSize(370, 245));
    // With step 1 every whole size is already on the grid.
    EXPECT_EQ(snapUp(QSize(371, 243), 1), QSize(371, 243));
}
