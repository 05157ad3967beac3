// Arbitrary cost matrices (any bit pattern: NaN, infinities, subnormals, extremes,
// ragged rows) must end with a valid pairing or a clear exception, never a hang.
#include "hungarian/hungarian_algorithm.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace {

// Discards the negative-element warnings, which would flood the fuzzer's output.
struct Discard : std::streambuf {
    // No buffer is set, so written characters end up here. Returning anything but end-of-file
    // reports success; otherwise the stream would go into a failed state.
    int overflow(int c) override { return traits_type::not_eof(c); }
};
Discard discard;
// Runs during static initialisation, before the first input. It must stay below discard, since
// objects in one file are initialised in order of definition.
const bool quiet = [] {
    std::cerr.rdbuf(&discard);
    return true;
}();

// Permutes the longer side and pairs its first entries with the shorter side. For 2 rows and 3
// columns it tries 3! = 6 orders; some repeat a pairing in larger cases, which does no harm to the
// minimum.
double bruteForceCost(const std::vector<std::vector<double>>& m, std::size_t rows, std::size_t cols) {
    const bool transposed = rows > cols;
    const std::size_t small = transposed ? cols : rows;
    std::vector<std::size_t> order(transposed ? rows : cols);
    // Sorted order is the start next_permutation needs to visit all orders before it returns
    // false.
    std::iota(order.begin(), order.end(), 0);
    double best = HUGE_VAL;
    do {
        double sum = 0.0;
        for (std::size_t k = 0; k < small; ++k) sum += transposed ? m[order[k]][k] : m[k][order[k]];
        best = std::min(best, sum);
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quiet;
    if (size < 3) return 0;
    // Sizes stay within 0 to 6, so the exhaustive check tries at most 720 orders.
    const std::size_t rows = data[0] % 7;
    const std::size_t cols = data[1] % 7;
    const bool ragged = (data[2] & 1) != 0;
    data += 3;
    size -= 3;

    std::vector<std::vector<double>> matrix(rows);
    bool moderate = true;  // every entry finite and far from overflow
    double largest = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        // With 3 columns a ragged row gets 0 to 4 entries. The length byte is not consumed and
        // also begins the row's first value.
        const std::size_t length = ragged && r > 0 && size > 0 ? data[0] % (cols + 2) : cols;
        for (std::size_t c = 0; c < length; ++c) {
            double value = 0.0;
            // Once fewer than eight bytes remain, entries are zero.
            if (size >= sizeof value) {
                std::memcpy(&value, data, sizeof value);
                data += sizeof value;
                size -= sizeof value;
            }
            if (!std::isfinite(value) || std::fabs(value) > 1e12) moderate = false;
            if (std::isfinite(value)) largest = std::max(largest, std::fabs(value));
            matrix[r].push_back(value);
        }
    }

    std::vector<int> assignment;
    double cost = 0.0;
    try {
        cost = HungarianAlgorithm().Solve(matrix, assignment);
    } catch (const std::invalid_argument&) {
        // Only a row shorter than the first one justifies the exception; a longer row does not.
        for (std::size_t r = 1; r < rows; ++r) {
            if (matrix[r].size() < matrix[0].size()) return 0;
        }
        std::abort();  // rejected a well-formed matrix
    }

    const std::size_t columns = rows == 0 ? 0 : matrix[0].size();
    if (assignment.size() != rows) std::abort();
    std::vector<bool> used(columns, false);
    std::size_t assigned = 0;
    for (int column : assignment) {
        // -1 marks a row left without a column.
        if (column == -1) continue;
        if (column < 0 || static_cast<std::size_t>(column) >= columns || used[column]) std::abort();
        used[column] = true;
        ++assigned;
    }
    // The pairing must be complete: 4 rows and 3 columns need exactly 3 pairs.
    if (assigned != std::min(rows, columns)) std::abort();

    // With huge or non-finite entries, sums lose their meaning, so only the pairing is checked.
    if (moderate && rows > 0 && columns > 0) {
        const double best = bruteForceCost(matrix, rows, columns);
        // Scales with the entries: a 3x3 matrix whose largest magnitude is 99 allows 3e-7.
        const double tolerance = 1e-9 * (1.0 + largest) * static_cast<double>(std::min(rows, columns));
        if (std::fabs(cost - best) > tolerance) std::abort();
    }
    return 0;
}
