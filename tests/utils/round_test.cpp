/*
 * Compares roundHalfAway with std::round over values where a simpler way of rounding goes wrong.
 */
#include "utils/round.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace kelp6;

// The same answers as the maths library's, at the halves, next to them and at the edges.
TEST(RoundHalfAway, AgreesWithTheMathsLibrary) {
    const double inf = std::numeric_limits<double>::infinity();
    // Adding 0.5 and cutting off would fail on some of these: 0.49999999999999994 + 0.5 is 1.0 in
    // a double, though the answer is 0. From 4503599627370496 (2 to the 52nd) on, doubles have no
    // fraction and must come back unchanged.
    const double values[] = {0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             1.5,
                             -1.5,
                             2.5,
                             2.4999999999999996,
                             0.49999999999999994,
                             -0.49999999999999994,
                             23.449999999999999,
                             234.5,
                             1e15 + 0.5,
                             4503599627370495.5,
                             4503599627370496.0,
                             -4503599627370497.0,
                             1e300,
                             -1e300,
                             inf,
                             -inf};
    for (double v : values) {
        EXPECT_EQ(roundHalfAway(v), std::round(v)) << v;
        // -0.0 equals 0.0, so only the sign bit shows a lost minus.
        EXPECT_EQ(std::signbit(roundHalfAway(v)), std::signbit(std::round(v))) << v;
    }
    // NaN equals nothing, itself included, so it cannot join the table.
    EXPECT_TRUE(std::isnan(roundHalfAway(std::numeric_limits<double>::quiet_NaN())));
}
