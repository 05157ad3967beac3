#pragma once

#include <cstddef>
#include <vector>

// Minimum-cost one-to-one pairing of the rows of a rectangular cost matrix with its
// columns (Munkres' method). With more rows than columns the surplus rows stay
// unassigned. Holds no state between calls.
class HungarianAlgorithm {
public:
    HungarianAlgorithm() {}
    ~HungarianAlgorithm() {}

    // DistMatrix holds the rows; the number of columns is the length of the first row
    // and only that many entries of each row are read. The matrix is not changed.
    // Assignment is replaced by one entry per row: its column (0-based) or -1.
    // Returns the sum of the caller's entries of the assigned pairs, in row order.
    //
    // Each negative element writes one warning line to standard error; the
    // computation carries on. NaN and +infinity mark pairs to avoid: they are
    // assigned only when no complete assignment does without them (fewest first).
    // -infinity marks pairs to prefer, ahead of everything else. The returned cost
    // still sums the caller's values, so it is then infinite or NaN.
    //
    // Throws std::invalid_argument (leaving Assignment untouched) when a row is
    // shorter than the first, and std::length_error when there are more columns
    // than an int can index.
    double Solve(std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment);

private:
    struct Work;
    enum class Step { Step2a, Step2b, Step3, Step4, Step5, Done };

    void assignmentoptimal(const std::vector<std::vector<double>>& distMatrix, std::size_t nOfRows,
                           std::size_t nOfColumns, std::vector<int>& assignment, double& cost);
    Step step2a(Work& work);
    Step step2b(Work& work);
    Step step3(Work& work);
    Step step4(Work& work);
    Step step5(Work& work);
    void buildassignmentvector(const Work& work, std::vector<int>& assignment);
    double computeassignmentcost(const std::vector<std::vector<double>>& distMatrix,
                                 const std::vector<int>& assignment);
};
