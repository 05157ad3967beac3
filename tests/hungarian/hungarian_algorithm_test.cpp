/*
 * Checks an assignment solver in two ways: against a table of matrices with known answers, and
 * against an exhaustive search over random matrices up to 6 by 6. Table cases go through solve,
 * which captures stderr and checks that the input matrix is unchanged, and are then compared on
 * assignment, cost and warning text. Random cases are judged by score, which turns the returned
 * assignment into the same pair of figures that bruteForce minimises, so a different but equally
 * good pairing passes. Two separate tests cover a row that is too short and the reuse of one
 * solver object.
 */
#include "hungarian/hungarian_algorithm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const std::string warningLine = "All matrix elements have to be non-negative.\n";

// One row of the table. An assignment holds one entry per matrix row: the column given to that
// row, or -1 when there are more rows than columns and the row gets none.
struct SolveCase {
    const char* name;
    Matrix matrix;
    std::vector<int> assignment;
    double cost;
    int warnings;  // negative-element lines expected on stderr
};

struct SolveResult {
    std::vector<int> assignment;
    double cost;
    std::string errors;
};

SolveResult solve(Matrix matrix) {
    SolveResult result;
    result.assignment = {7, 7, 7, 7, 7, 7, 7, 7, 7};  // must be replaced, not appended to
    // Kept for the comparison after the call, since Solve works on the parameter itself.
    const Matrix before = matrix;
    testing::internal::CaptureStderr();
    result.cost = HungarianAlgorithm().Solve(matrix, result.assignment);
    result.errors = testing::internal::GetCapturedStderr();
    // Compare element-wise so NaN entries count as unchanged too.
    EXPECT_EQ(matrix.size(), before.size());
    // Both bounds are tested because the size check above does not stop the function when it
    // fails.
    for (std::size_t r = 0; r < matrix.size() && r < before.size(); ++r) {
        EXPECT_TRUE(std::equal(matrix[r].begin(), matrix[r].end(), before[r].begin(), before[r].end(),
                               [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }))
            << "row " << r << " changed";
    }
    return result;
}

std::string repeated(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
}

// Compares costs by kind. NaN equals nothing, itself included, so it needs its own test, and an
// infinite expectation must match in sign, which a tolerance scaled by infinity could not check.
void expectCost(double expected, double actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else if (std::isinf(expected)) {
        EXPECT_EQ(expected, actual);
    } else {
        // The tolerance is relative above 1 and absolute below: an expected 2e307 allows 2e295, an
        // expected 0 allows 1e-12. A cost of 1e-17 therefore also passes as 0, and only the
        // assignment tells the two epsilon cases apart.
        EXPECT_NEAR(expected, actual, 1e-12 * std::max(1.0, std::fabs(expected)));
    }
}

// Where several pairings cost the same, the expected assignment pins the one the solver picks, so
// a changed scan order fails here although the cost is still right. Negative entries give one
// warning each but still take part: several_warnings picks -1 and -4 for -5, with three lines on
// stderr. In fewest_inf one inf cannot be avoided, so the other two rows take 1 and 5. In
// huge_negative_values the three chosen entries of -1e308 add up beyond the range of double, hence
// -inf.
const SolveCase solveCases[] = {
    // The documented examples.
    {"single", {{5}}, {0}, 5, 0},
    {"two_by_two", {{1, 2}, {2, 1}}, {0, 1}, 2, 0},
    {"wide", {{3, 1, 2}, {1, 3, 2}}, {1, 0}, 2, 0},
    {"tall", {{1, 2}, {2, 1}, {0.5, 3}}, {-1, 1, 0}, 1.5, 0},
    {"three_by_three", {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, {1, 0, 2}, 5, 0},
    {"all_zero_square", {{0, 0}, {0, 0}}, {0, 1}, 0, 0},
    {"negative_element", {{-1, 2}, {3, 4}}, {0, 1}, 3, 1},
    // Shapes.
    {"no_rows", {}, {}, 0, 0},
    {"no_columns", {{}, {}, {}}, {-1, -1, -1}, 0, 0},
    {"four_rows_two_columns", {{9, 9}, {1, 8}, {9, 9}, {7, 2}}, {-1, 0, -1, 1}, 3, 0},
    {"longer_rows_are_cut", {{1, 2}, {2, 1, -100}}, {0, 1}, 2, 0},
    // Ties are decided by the scan orders.
    {"all_zero_wide", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, {0, 1, 2}, 0, 0},
    {"all_zero_tall", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 1, -1, -1}, 0, 0},
    {"equal_rows", {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, {0, 1, 2}, 6, 0},
    // Zero tolerance: 1e-17 counts as zero, so row 0 keeps column 0; a difference of
    // one machine epsilon or more does not.
    {"below_epsilon_is_zero", {{1e-17, 0}, {0, 0}}, {0, 1}, 1e-17, 0},
    {"epsilon_is_not_zero", {{2.220446049250313e-16, 0}, {0, 0}}, {1, 0}, 0, 0},
    {"several_warnings", {{-1, -2}, {3, -4}}, {0, 1}, -5, 3},
    // Entries that cannot be computed with: NaN and +inf are avoided whenever a
    // complete assignment does without them, -inf is preferred.
    {"inf_avoided", {{inf, 1}, {1, inf}}, {1, 0}, 2, 0},
    {"nan_avoided", {{nan, 1}, {1, nan}}, {1, 0}, 2, 0},
    {"inf_forced", {{inf}}, {0}, inf, 0},
    {"nan_forced", {{nan}}, {0}, nan, 0},
    {"all_inf", {{inf, inf}, {inf, inf}}, {0, 1}, inf, 0},
    {"fewest_inf", {{inf, inf, 1}, {inf, inf, 1}, {5, inf, inf}}, {1, 2, 0}, inf, 0},
    {"inf_in_wide", {{1, inf, 2}, {inf, inf, 3}}, {0, 2}, 4, 0},
    {"inf_in_tall", {{inf, inf}, {1, 5}, {2, 1}}, {-1, 0, 1}, 2, 0},
    {"minus_inf_preferred", {{0, -inf}, {0, 0}}, {1, 0}, -inf, 1},
    {"inf_and_minus_inf", {{-inf, inf}, {inf, 1}}, {0, 1}, -inf, 1},
    // The reduction alone would overflow to infinity here.
    {"extreme_range", {{-1.7e308, 1.7e308}, {-1.7e308, 1.7e308}}, {1, 0}, 0, 2},
    {"huge_values", {{1e308, 1e307}, {1e307, 1e308}}, {1, 0}, 2e307, 0},
    {"huge_negative_values", {{-1e308, 1e308, 0}, {1e308, 1e308, -1e308}, {0, -1e308, 1e308}}, {0, 2, 1}, -inf, 3},
};

// GoogleTest finds this by argument type and prints the case name in messages instead of the raw
// bytes of the struct.
void PrintTo(const SolveCase& c, std::ostream* os) { *os << c.name; }

class HungarianSolve : public testing::TestWithParam<SolveCase> {};

TEST_P(HungarianSolve, AssignmentCostAndWarnings) {
    const SolveCase& c = GetParam();
    const SolveResult result = solve(c.matrix);
    EXPECT_EQ(c.assignment, result.assignment);
    expectCost(c.cost, result.cost);
    EXPECT_EQ(repeated(warningLine, c.warnings), result.errors);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HungarianSolve, testing::ValuesIn(solveCases),
                         [](const testing::TestParamInfo<SolveCase>& info) { return std::string(info.param.name); });

TEST(HungarianShape, ShortRowIsRejectedAndLeavesAssignmentAlone) {
    Matrix matrix = {{1, 2, 3}, {1, 2, 3}, {1, 2}};
    std::vector<int> assignment = {4, 5};
    // FAIL returns from the test, so the check of the assignment is reached only after the
    // expected exception. The row in the message counts from zero: the short one is the third.
    try {
        HungarianAlgorithm().Solve(matrix, assignment);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("row 2"), std::string::npos) << e.what();
    }
    EXPECT_EQ((std::vector<int>{4, 5}), assignment);
}

// The second matrix has another shape, and the vector still holds the first answer, so state left
// over from the first call would show. Both costs, 1 + 2 + 2 and 1 + 0.5, are exact in binary and
// can be compared without a tolerance.
TEST(HungarianSolver, OneObjectServesManyCalls) {
    HungarianAlgorithm solver;
    std::vector<int> assignment;
    Matrix big = {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}};
    EXPECT_EQ(5, solver.Solve(big, assignment));
    Matrix small = {{1, 2}, {2, 1}, {0.5, 3}};
    EXPECT_EQ(1.5, solver.Solve(small, assignment));
    EXPECT_EQ((std::vector<int>{-1, 1, 0}), assignment);
}

// Smallest cost over all one-to-one pairings of min(rows, columns) pairs. Entries that
// are NaN or +inf are counted apart ("forbidden") and ranked first, as the solver does.
struct Best {
    int forbidden;
    double finiteSum;
};

// Minus infinity is not forbidden; it stays in the finite sum and makes a pairing better.
bool isForbidden(double value) { return std::isnan(value) || value == inf; }

// Needs at least one row, because the column count is read from the first. Permutes the indices of
// the longer side and pairs the first `small` of them with the shorter side; for 3 rows and 2
// columns the order 2, 0, 1 gives column 0 to row 2 and column 1 to row 0. Leftover indices only
// repeat pairings already seen.
Best bruteForce(const Matrix& m) {
    const std::size_t rows = m.size();
    const std::size_t cols = m[0].size();
    const bool transposed = rows > cols;
    const std::size_t small = transposed ? cols : rows;
    const std::size_t large = transposed ? rows : cols;
    std::vector<std::size_t> order(large);
    // next_permutation stops after the last order in sorting sequence, so it must start from the
    // ascending one to visit them all.
    std::iota(order.begin(), order.end(), 0);
    // Worse than any real pairing, so the first one tried replaces it.
    Best best{std::numeric_limits<int>::max(), inf};
    do {
        Best here{0, 0.0};
        for (std::size_t k = 0; k < small; ++k) {
            const double value = transposed ? m[order[k]][k] : m[k][order[k]];
            if (isForbidden(value)) {
                ++here.forbidden;
            } else {
                here.finiteSum += value;
            }
        }
        // Fewer forbidden entries win whatever the sum; the sum only decides between equal counts.
        if (here.forbidden < best.forbidden || (here.forbidden == best.forbidden && here.finiteSum < best.finiteSum)) {
            best = here;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

// Checks that the assignment is a valid pairing and scores it the way bruteForce does.
Best score(const Matrix& m, const std::vector<int>& assignment) {
    const std::size_t rows = m.size();
    const std::size_t cols = m[0].size();
    EXPECT_EQ(rows, assignment.size());
    std::set<int> used;
    Best here{0, 0.0};
    for (std::size_t r = 0; r < assignment.size(); ++r) {
        if (assignment[r] == -1) continue;
        EXPECT_GE(assignment[r], 0);
        EXPECT_LT(assignment[r], static_cast<int>(cols));
        EXPECT_TRUE(used.insert(assignment[r]).second) << "column " << assignment[r] << " used twice";
        const double value = m[r][static_cast<std::size_t>(assignment[r])];
        if (isForbidden(value)) {
            ++here.forbidden;
        } else {
            here.finiteSum += value;
        }
    }
    // Together with the check for repeated columns this proves that the pairing is complete, not
    // just free of conflicts.
    EXPECT_EQ(std::min(rows, cols), used.size());
    return here;
}

enum class Fill { Uniform, FewValues, Huge, WithForbidden };

struct RandomCase {
    const char* name;
    Fill fill;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class HungarianRandom : public testing::TestWithParam<RandomCase> {};

// Each fill gets 36 shapes with 30 matrices each. The fixed seed makes a failing trial repeatable.
TEST_P(HungarianRandom, MatchesBruteForceForEverySizeUpToSix) {
    std::mt19937 random(20261214);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> few(0, 3);
    const Fill fill = GetParam().fill;
    for (std::size_t rows = 1; rows <= 6; ++rows) {
        for (std::size_t cols = 1; cols <= 6; ++cols) {
            for (int trial = 0; trial < 30; ++trial) {
                Matrix m(rows, std::vector<double>(cols));
                for (auto& row : m) {
                    for (double& value : row) {
                        switch (fill) {
                            case Fill::Uniform: value = unit(random); break;
                            case Fill::FewValues: value = few(random); break;  // many exact ties
                            // Six such values stay below 6e306, so the sums are large but cannot
                            // overflow.
                            case Fill::Huge: value = unit(random) * 1e306; break;
                            case Fill::WithForbidden: {
                                const int kind = few(random);
                                // A quarter of the entries on average are inf and a quarter NaN,
                                // so some matrices have no pairing without them.
                                value = kind == 0 ? inf : kind == 1 ? nan : few(random);
                                break;
                            }
                        }
                    }
                }
                // The solver gets a copy, so the reference search and the scoring read the values
                // as drawn.
                Matrix input = m;
                std::vector<int> assignment;
                const double cost = HungarianAlgorithm().Solve(input, assignment);
                const Best expected = bruteForce(m);
                const Best actual = score(m, assignment);
                const double tolerance = 1e-12 * std::max(1.0, std::fabs(expected.finiteSum));
                EXPECT_EQ(expected.forbidden, actual.forbidden) << rows << "x" << cols << " trial " << trial;
                EXPECT_NEAR(expected.finiteSum, actual.finiteSum, tolerance)
                    << rows << "x" << cols << " trial " << trial;
                // A pairing that needs an inf or NaN has no finite cost to compare; the table
                // covers those results.
                if (actual.forbidden == 0) {
                    EXPECT_NEAR(actual.finiteSum, cost, tolerance);
                }
            }
        }
    }
}

const RandomCase randomCases[] = {
    {"uniform", Fill::Uniform},
    {"few_values", Fill::FewValues},
    {"huge", Fill::Huge},
    {"with_inf_and_nan", Fill::WithForbidden},
};

INSTANTIATE_TEST_SUITE_P(Fills, HungarianRandom, testing::ValuesIn(randomCases),
                         [](const testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

}  // namespace
