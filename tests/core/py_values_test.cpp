/*
 * Checks number reading and decimal rounding against fixed results, compared exactly and without a
 * tolerance. Input that is no number must give an empty optional, not zero or an exception.
 */
#include "core/py_values.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zorvan;

TEST(PyValues, FloatReadingFollowsFloatRules) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    // Surrounding whitespace is dropped, including the wide space U+3000, and full-width digits
    // count as digits. Hexadecimal and a decimal comma are refused.
    const std::vector<Case> cases = {{3, 3.0},
                                     {2.5, 2.5},
                                     {true, 1.0},
                                     {" 1.5 ", 1.5},
                                     {"-.5", -0.5},
                                     {"5.", 5.0},
                                     {"1e2", 100.0},
                                     {"\u3000+7\n", 7.0},
                                     {"１２", 12.0},
                                     {"0x10", std::nullopt},
                                     {"1,5", std::nullopt},
                                     {"", std::nullopt},
                                     {"秒", std::nullopt},
                                     {nullptr, std::nullopt},
                                     {Json::array(), std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(py::read_float(c.value), c.expected) << c.value.dump();
    }
    EXPECT_TRUE(std::isinf(*py::read_float("-Infinity")));
    // NaN equals nothing, not even itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(*py::read_float("nan")));
}

TEST(PyValues, RoundingUsesTheExactDoubleWithHalvesToEven) {
    EXPECT_EQ(py::round_digits(0.25, 1), 0.2); // an exact half goes to the even neighbour
    EXPECT_EQ(py::round_digits(0.35, 1), 0.3); // 0.35 is stored a little below the half
    // Scaling by ten first would lose this excess: 0.45 * 10 gives exactly 4.5, which goes to the
    // even 4 and so to 0.4.
    EXPECT_EQ(py::round_digits(0.45, 1), 0.5); // and 0.45 a little above
    EXPECT_EQ(py::round_digits(9.96, 1), 10.0);
    EXPECT_EQ(py::round_digits(-1.25, 1), -1.2);
    EXPECT_EQ(py::round_digits(2.5, 0), 2.0);
    EXPECT_TRUE(std::isinf(py::round_digits(INFINITY, 1)));
}
