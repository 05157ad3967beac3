#include "hungarian/hungarian_algorithm.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Reduced entries closer to zero than this count as zero; exact equality is never needed.
constexpr double zeroTolerance = DBL_EPSILON;

bool isZero(double value) { return std::fabs(value) < zeroTolerance; }

constexpr std::size_t notFound = static_cast<std::size_t>(-1);

// Working values above 2^800 are scaled down by a power of two (exact apart from
// underflow of negligible entries), so that the stand-ins below and the sums built
// up by the adjustments cannot overflow to infinity, which would stall the steps.
constexpr int largestExponent = 800;

// Replaces the entries the method cannot compute with by finite stand-ins that keep
// the documented preference: an assignment with more -infinity pairs beats one with
// fewer, then one with fewer NaN/+infinity pairs beats one with more, then the
// smaller sum of finite entries wins. Every assignment has exactly pairCount pairs,
// so a step of (pairCount + 1) * (range + 1) outweighs any difference of finite sums.
void makeComputable(std::vector<double>& values, std::size_t pairCount) {
    double smallest = 0.0;
    double largest = 0.0;
    double largestMagnitude = 0.0;
    bool anyFinite = false;
    bool anyNonFinite = false;
    for (double value : values) {
        if (!std::isfinite(value)) {
            anyNonFinite = true;
            continue;
        }
        smallest = anyFinite ? std::min(smallest, value) : value;
        largest = anyFinite ? std::max(largest, value) : value;
        largestMagnitude = std::max(largestMagnitude, std::fabs(value));
        anyFinite = true;
    }

    if (anyFinite && std::ilogb(largestMagnitude) >= largestExponent) {
        const int shift = largestExponent - 1 - std::ilogb(largestMagnitude);
        for (double& value : values) {
            if (std::isfinite(value)) value = std::ldexp(value, shift);
        }
        smallest = std::ldexp(smallest, shift);
        largest = std::ldexp(largest, shift);
    }

    if (!anyNonFinite) return;

    const double weight = static_cast<double>(pairCount) + 1.0;
    const double avoided = largest + weight * (largest - smallest + 1.0);
    const double preferred = smallest - weight * (avoided - smallest + 1.0);
    for (double& value : values) {
        if (std::isnan(value) || value == HUGE_VAL) {
            value = avoided;
        } else if (value == -HUGE_VAL) {
            value = preferred;
        }
    }
}

}  // namespace

struct HungarianAlgorithm::Work {
    Work(std::size_t rows, std::size_t columns)
        : rows(rows),
          columns(columns),
          minDim(std::min(rows, columns)),
          dist(rows * columns),
          starMatrix(rows * columns, false),
          primeMatrix(rows * columns, false),
          newStarMatrix(rows * columns, false),
          coveredRows(rows, false),
          coveredColumns(columns, false) {}

    // Column-major: row r, column c is at r + rows * c.
    std::size_t at(std::size_t row, std::size_t column) const { return row + rows * column; }

    std::size_t starInRow(std::size_t row) const {
        for (std::size_t column = 0; column < columns; ++column) {
            if (starMatrix[at(row, column)]) return column;
        }
        return notFound;
    }

    std::size_t starInColumn(std::size_t column) const {
        for (std::size_t row = 0; row < rows; ++row) {
            if (starMatrix[at(row, column)]) return row;
        }
        return notFound;
    }

    std::size_t primeInRow(std::size_t row) const {
        for (std::size_t column = 0; column < columns; ++column) {
            if (primeMatrix[at(row, column)]) return column;
        }
        return notFound;
    }

    // Step 1 with no more rows than columns: subtract each row's minimum, then
    // star the first zero of each row in a column without a star.
    void reduceRowsAndStar() {
        for (std::size_t row = 0; row < rows; ++row) {
            double minValue = dist[at(row, 0)];
            for (std::size_t column = 1; column < columns; ++column) {
                minValue = std::min(minValue, dist[at(row, column)]);
            }
            for (std::size_t column = 0; column < columns; ++column) {
                dist[at(row, column)] -= minValue;
            }
        }
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t column = 0; column < columns; ++column) {
                if (isZero(dist[at(row, column)]) && !coveredColumns[column]) {
                    starMatrix[at(row, column)] = true;
                    coveredColumns[column] = true;
                    break;
                }
            }
        }
    }

    // Step 1 with more rows than columns: the same by columns.
    void reduceColumnsAndStar() {
        for (std::size_t column = 0; column < columns; ++column) {
            double minValue = dist[at(0, column)];
            for (std::size_t row = 1; row < rows; ++row) {
                minValue = std::min(minValue, dist[at(row, column)]);
            }
            for (std::size_t row = 0; row < rows; ++row) {
                dist[at(row, column)] -= minValue;
            }
        }
        // Row covers mark rows that already hold a star while starring.
        for (std::size_t column = 0; column < columns; ++column) {
            for (std::size_t row = 0; row < rows; ++row) {
                if (isZero(dist[at(row, column)]) && !coveredRows[row]) {
                    starMatrix[at(row, column)] = true;
                    coveredColumns[column] = true;
                    coveredRows[row] = true;
                    break;
                }
            }
        }
        std::fill(coveredRows.begin(), coveredRows.end(), false);
    }

    const std::size_t rows;
    const std::size_t columns;
    const std::size_t minDim;
    std::vector<double> dist;
    std::vector<bool> starMatrix;
    std::vector<bool> primeMatrix;
    std::vector<bool> newStarMatrix;
    std::vector<bool> coveredRows;
    std::vector<bool> coveredColumns;
    // The uncovered zero that step 3 primed and hands to step 4.
    std::size_t primeRow = 0;
    std::size_t primeColumn = 0;
};

double HungarianAlgorithm::Solve(std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment) {
    const std::size_t nRows = DistMatrix.size();
    const std::size_t nCols = nRows == 0 ? 0 : DistMatrix[0].size();
    // Check the shape before touching the result, so a bad call leaves it as it was.
    for (std::size_t row = 1; row < nRows; ++row) {
        if (DistMatrix[row].size() < nCols) {
            throw std::invalid_argument("Cost matrix row " + std::to_string(row) + " has " +
                                        std::to_string(DistMatrix[row].size()) + " entries, fewer than the " +
                                        std::to_string(nCols) + " columns of the first row.");
        }
    }
    if (nCols > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("Cost matrix has more columns than an assignment can index.");
    }

    double cost = 0.0;
    assignmentoptimal(DistMatrix, nRows, nCols, Assignment, cost);
    return cost;
}

void HungarianAlgorithm::assignmentoptimal(const std::vector<std::vector<double>>& distMatrix, std::size_t nOfRows,
                                           std::size_t nOfColumns, std::vector<int>& assignment, double& cost) {
    assignment.assign(nOfRows, -1);
    cost = 0.0;
    if (nOfRows == 0) return;

    Work work(nOfRows, nOfColumns);
    for (std::size_t column = 0; column < nOfColumns; ++column) {
        for (std::size_t row = 0; row < nOfRows; ++row) {
            work.dist[work.at(row, column)] = distMatrix[row][column];
        }
    }

    for (double value : work.dist) {
        if (value < 0.0) {
            std::cerr << "All matrix elements have to be non-negative." << std::endl;
        }
    }

    makeComputable(work.dist, work.minDim);

    if (nOfRows <= nOfColumns) {
        work.reduceRowsAndStar();
    } else {
        work.reduceColumnsAndStar();
    }

    // Run the steps as a loop rather than nested calls, so the stack stays flat.
    Step step = Step::Step2b;
    while (step != Step::Done) {
        switch (step) {
            case Step::Step2a: step = step2a(work); break;
            case Step::Step2b: step = step2b(work); break;
            case Step::Step3: step = step3(work); break;
            case Step::Step4: step = step4(work); break;
            case Step::Step5: step = step5(work); break;
            case Step::Done: break;
        }
    }

    buildassignmentvector(work, assignment);
    cost = computeassignmentcost(distMatrix, assignment);
}

HungarianAlgorithm::Step HungarianAlgorithm::step2a(Work& work) {
    for (std::size_t column = 0; column < work.columns; ++column) {
        if (work.starInColumn(column) != notFound) work.coveredColumns[column] = true;
    }
    return Step::Step2b;
}

HungarianAlgorithm::Step HungarianAlgorithm::step2b(Work& work) {
    const auto covered =
        static_cast<std::size_t>(std::count(work.coveredColumns.begin(), work.coveredColumns.end(), true));
    return covered == work.minDim ? Step::Done : Step::Step3;
}

HungarianAlgorithm::Step HungarianAlgorithm::step3(Work& work) {
    bool primedAny = true;
    while (primedAny) {
        primedAny = false;
        for (std::size_t column = 0; column < work.columns; ++column) {
            if (work.coveredColumns[column]) continue;
            for (std::size_t row = 0; row < work.rows; ++row) {
                if (work.coveredRows[row] || !isZero(work.dist[work.at(row, column)])) continue;
                work.primeMatrix[work.at(row, column)] = true;
                const std::size_t starColumn = work.starInRow(row);
                if (starColumn == notFound) {
                    work.primeRow = row;
                    work.primeColumn = column;
                    return Step::Step4;
                }
                work.coveredRows[row] = true;
                work.coveredColumns[starColumn] = false;
                primedAny = true;
                break;
            }
        }
    }
    return Step::Step5;
}

HungarianAlgorithm::Step HungarianAlgorithm::step4(Work& work) {
    work.newStarMatrix = work.starMatrix;
    work.newStarMatrix[work.at(work.primeRow, work.primeColumn)] = true;

    // Alternate star (in the primed zero's column) and prime (in the star's row). Every
    // star met lies in a row that step 3 covered, and each such row holds a prime.
    std::size_t column = work.primeColumn;
    for (std::size_t starRow = work.starInColumn(column); starRow != notFound; starRow = work.starInColumn(column)) {
        work.newStarMatrix[work.at(starRow, column)] = false;
        column = work.primeInRow(starRow);
        if (column == notFound) break;
        work.newStarMatrix[work.at(starRow, column)] = true;
    }

    std::swap(work.starMatrix, work.newStarMatrix);
    std::fill(work.primeMatrix.begin(), work.primeMatrix.end(), false);
    std::fill(work.coveredRows.begin(), work.coveredRows.end(), false);
    return Step::Step2a;
}

HungarianAlgorithm::Step HungarianAlgorithm::step5(Work& work) {
    // The entries are non-negative and every uncovered one is at least the zero
    // tolerance, so h is positive; the finite working values keep it finite. Then the
    // smallest uncovered entry becomes exactly zero below and step 3 makes progress.
    double h = DBL_MAX;
    for (std::size_t row = 0; row < work.rows; ++row) {
        if (work.coveredRows[row]) continue;
        for (std::size_t column = 0; column < work.columns; ++column) {
            if (!work.coveredColumns[column]) h = std::min(h, work.dist[work.at(row, column)]);
        }
    }
    if (!(h < DBL_MAX)) {
        // Unreachable with the working values bounded as they are; a clear failure beats a hang.
        throw std::overflow_error("Assignment costs out of range.");
    }

    for (std::size_t row = 0; row < work.rows; ++row) {
        if (!work.coveredRows[row]) continue;
        for (std::size_t column = 0; column < work.columns; ++column) work.dist[work.at(row, column)] += h;
    }
    for (std::size_t column = 0; column < work.columns; ++column) {
        if (work.coveredColumns[column]) continue;
        for (std::size_t row = 0; row < work.rows; ++row) work.dist[work.at(row, column)] -= h;
    }
    return Step::Step3;
}

void HungarianAlgorithm::buildassignmentvector(const Work& work, std::vector<int>& assignment) {
    for (std::size_t row = 0; row < work.rows; ++row) {
        const std::size_t column = work.starInRow(row);
        if (column != notFound) assignment[row] = static_cast<int>(column);
    }
}

double HungarianAlgorithm::computeassignmentcost(const std::vector<std::vector<double>>& distMatrix,
                                                 const std::vector<int>& assignment) {
    double cost = 0.0;
    for (std::size_t row = 0; row < assignment.size(); ++row) {
        if (assignment[row] >= 0) cost += distMatrix[row][static_cast<std::size_t>(assignment[row])];
    }
    return cost;
}
