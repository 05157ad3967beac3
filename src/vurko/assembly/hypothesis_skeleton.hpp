#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "vurko/assembly/hypothesis_chain.hpp"
#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// The competing chains of one neck candidate, one list per chain type.
class HypothesisSkeleton {
public:
    static constexpr int kChainTypes = 5;

    HypothesisSkeleton();

    // Appends one chain per path, in path order, to the list of chainType.
    void add_hypothesis(std::vector<std::vector<Edge>> paths, int chainType);
    // The edges of each non-empty type's best chain (first of equal scores), in type order.
    std::vector<std::vector<Edge>> getBestHypothesis();
    // Debug view: draws the type's chains on image, shows it in "score_debug"
    // and blocks until a key is pressed. Needs a display.
    void visualise_hyp(int chainType, cv::Mat image);

    std::vector<std::vector<HyphotesisChain>> chains;
    std::vector<cv::Scalar> debugColors;
};

// The drawing of visualise_hyp without the window, so that it can run headless.
void drawHypothesisChains(const HypothesisSkeleton& hypothesis, int chainType, cv::Mat image);

// Greedy conflict-free choice across persons for one chain type. lists[k] are
// person k's candidates sorted best first; result must hold one entry per
// list. Entry k receives person k's chosen chain or keeps its old value.
// Two chains conflict when they share an edge id.
void choose_top_chains(std::vector<std::vector<HyphotesisChain>> lists, std::vector<HyphotesisChain>& result);

}  // namespace velk::vurko
