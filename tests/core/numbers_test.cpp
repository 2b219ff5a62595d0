/*
 * Checks number rounding, number text and number parsing against tables of exact results. Rounding
 * and its fixed-places text share one table, so a value and its printed form must agree. The
 * shortest text is compared only as a string, and parsing must consume the whole text, apart from
 * blanks around it, or give nullopt.
 */
#include "core/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace klipsor {
TEST(Numbers, RoundsToNearestDecimalOfTheExactValueTiesToEven) {
    struct Case { double x; int places; double want; std::string text; };
    std::vector<Case> const cases = {
        {0.125, 2, 0.12, "0.12"},   // exact tie, even digit
        {0.375, 2, 0.38, "0.38"},   // exact tie, even digit
        {2.675, 2, 2.67, "2.67"},   // stored slightly below 2.675
        {0.05, 1, 0.1, "0.1"},      // stored slightly above 0.05
        {0.25, 1, 0.2, "0.2"},
        {190.703125, 1, 190.7, "190.7"},
        {-0.001, 2, -0.0, "-0.00"},
        {1e300, 1, 1e300, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(round_places(c.x, c.places), c.want);
        // An empty text skips the string check. The 1e300 row uses this, as its digits would run
        // to hundreds of characters.
        if (!c.text.empty()) EXPECT_EQ(fixed(c.x, c.places), c.text);
    }
    // -0.0 == 0.0 holds, so the comparison in the table cannot notice a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(round_places(-0.001, 2)));
}

TEST(Numbers, ShortestRealTextReadsBackAndSwitchesNotationAtTheDocumentedExponents) {
    struct Case { double x; std::string want; };
    // Plain notation covers 0.0001 and 1e15, while 0.00001 and 1e16 already take an exponent,
    // padded to two digits.
    std::vector<Case> const cases = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {15.0, "15.0"}, {0.1, "0.1"},
        {190.7, "190.7"}, {1.0 / 3.0, "0.3333333333333333"}, {0.0001, "0.0001"},
        {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e15, "1000000000000000.0"},
        {1e16, "1e+16"}, {1.2345e20, "1.2345e+20"}, {123456789.125, "123456789.125"},
        {-2.5, "-2.5"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(shortest_real(c.x), c.want);
    }
}

TEST(Numbers, ParsesWholeTextsOnly) {
    EXPECT_EQ(parse_integer(" 8080 "), 8080);
    EXPECT_EQ(parse_integer("0"), 0);
    EXPECT_EQ(parse_integer("-3"), -3);
    EXPECT_EQ(parse_integer(""), std::nullopt);
    EXPECT_EQ(parse_integer("  "), std::nullopt);
    EXPECT_EQ(parse_integer("80a"), std::nullopt);
    EXPECT_EQ(parse_integer("1.5"), std::nullopt);
    EXPECT_EQ(parse_real("20"), 20.0);
    EXPECT_EQ(parse_real(" 15.5\n"), 15.5);
    EXPECT_EQ(parse_real("1e3"), 1000.0);
    EXPECT_EQ(parse_real("abc"), std::nullopt);
    EXPECT_EQ(parse_real("1.5x"), std::nullopt);
}
} // namespace klipsor
