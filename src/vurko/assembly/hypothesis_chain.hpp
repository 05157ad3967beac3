#pragma once

#include <vector>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// One candidate limb chain of one person: edges leaving a neck candidate along
// one chain type, ranked by the mean edge score over the type's full length.
// A default-constructed chain is a placeholder for "no chain".
class HyphotesisChain {
public:
    // Placeholder: ranks below every chain built from edges.
    HyphotesisChain();
    // chainType is 0 .. 4 (legs, arms, head); it is not checked.
    HyphotesisChain(std::vector<Edge> edges, int chainType);

    // Sets score from the given edges: their summed scores over the full
    // length of chainType.
    void calcScores(std::vector<Edge> edges);
    std::vector<Edge> getEdges();

    // Strict comparisons of score only; false for equal scores and NaN.
    bool operator<(const HyphotesisChain& other) const { return other.score > score; }
    bool operator>(const HyphotesisChain& other) const { return score > other.score; }

    bool isEmpty;
    double score;
    int chainType;
    std::vector<int> edgesPerType;
    std::vector<Edge> edges;
};

}  // namespace velk::vurko
