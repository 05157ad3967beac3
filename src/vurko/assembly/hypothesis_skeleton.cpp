/*
 * Collects candidate chains per chain type, picks the best of a list, draws a list for debugging
 * and settles which chains several persons receive. Paths enter through add_hypothesis, which
 * turns them into scored HyphotesisChain objects; getBestHypothesis and the drawing code then read
 * those lists and share bestIndex. choose_top_chains does not touch a HypothesisSkeleton: it works
 * on lists handed to it, leaves the choice to detail::chooseChainIndices and moves the winners
 * into the result.
 */
#include "vurko/assembly/hypothesis_skeleton.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "vurko/assembly/chain_choice.hpp"

namespace velk::vurko {

namespace {

// Index of the first chain with the highest score.
std::size_t bestIndex(const std::vector<HyphotesisChain>& list) {
    // An empty list also gives 0, so callers must check for emptiness before indexing with the
    // result.
    std::size_t best = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
        // The strict comparison keeps the earlier chain on a tie: scores 0.4, 0.7, 0.7 give index
        // 1.
        if (list[best] < list[i]) {
            best = i;
        }
    }
    return best;
}

std::string scoreLabel(double score) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", score);
    // Cuts the text without rounding: 0.678 prints as "0.678000" and becomes "0.67", while -0.25
    // becomes "-0.2".
    return std::string(text).substr(0, 4);
}

cv::Point rounded(float x, float y) { return {cvRound(x), cvRound(y)}; }

// How the shared choice reads a HyphotesisChain.
struct ChainAccess {
    double score(const HyphotesisChain& chain) const { return chain.score; }
    template <typename Visit>
    bool anyEdgeId(const HyphotesisChain& chain, const Visit& visit) const {
        // Stops at the first edge whose id the visitor accepts, so the visitor may not see the
        // later ids.
        for (const Edge& edge : chain.edges) {
            if (visit(edge.id)) {
                return true;
            }
        }
        return false;
    }
};

constexpr int kFont = cv::FONT_HERSHEY_PLAIN;
constexpr double kFontScale = 0.5;

}  // namespace

HypothesisSkeleton::HypothesisSkeleton()
    : chains(kChainTypes), debugColors{{0, 255, 0, 0},   {255, 0, 0, 0},   {255, 255, 0, 0}, {255, 0, 255, 0},
                                       {0, 255, 255, 0}, {0, 128, 255, 0}, {128, 0, 255, 0}, {128, 255, 0, 0},
                                       {0, 255, 128, 0}, {255, 128, 0, 0}, {255, 0, 128, 0}} {}

void HypothesisSkeleton::add_hypothesis(std::vector<std::vector<Edge>> paths, int chainType) {
    // at() throws std::out_of_range for a type outside the table; a negative type becomes a huge
    // index and throws too.
    std::vector<HyphotesisChain>& list = chains.at(static_cast<std::size_t>(chainType));
    list.reserve(list.size() + paths.size());
    for (std::vector<Edge>& path : paths) {
        // paths was taken by value, so its edge lists can be moved into the chains instead of
        // copied.
        list.emplace_back(std::move(path), chainType);
    }
}

std::vector<std::vector<Edge>> HypothesisSkeleton::getBestHypothesis() {
    std::vector<std::vector<Edge>> best;
    for (std::vector<HyphotesisChain>& list : chains) {
        if (!list.empty()) {
            best.push_back(list[bestIndex(list)].getEdges());
        }
    }
    return best;
}

void drawHypothesisChains(const HypothesisSkeleton& hypothesis, int chainType, cv::Mat image) {
    // A copy is sorted, which leaves the order of the hypothesis's own list untouched.
    std::vector<HyphotesisChain> sorted = hypothesis.chains.at(static_cast<std::size_t>(chainType));
    // Ascending order draws higher scores later, on top of lower ones.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const HyphotesisChain& a, const HyphotesisChain& b) { return a < b; });
    const std::size_t best = bestIndex(sorted);
    const cv::Scalar white(255, 255, 255);

    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const HyphotesisChain& chain = sorted[i];
        // Shifts the lines diagonally by rank so that chains sharing edges stay distinguishable:
        // chain 0 moves by -10 pixels, chain 10 by 0 and chain 12 by +2.
        const float offset = static_cast<float>(i) - 10.0f;
        std::string label = scoreLabel(chain.score);
        // The palette repeats once there are more chains than colours.
        cv::Scalar colour = hypothesis.debugColors[i % hypothesis.debugColors.size()];
        if (i == best) {
            label += " best hyp";
            colour = cv::Scalar(0, 0, 255);
        }
        // A chain without edges has nowhere to put its label.
        if (!chain.edges.empty()) {
            const cv::Point2f& end = chain.edges.back().to.drawPoint;
            cv::putText(image, label, rounded(end.x - 9.0f, end.y - 17.0f), kFont, kFontScale, colour, 1, cv::LINE_8);
        }
        for (const Edge& edge : chain.edges) {
            const cv::Point2f& a = edge.from.drawPoint;
            const cv::Point2f& b = edge.to.drawPoint;
            cv::line(image, rounded(a.x + offset, a.y + offset), rounded(b.x + offset, b.y + offset), colour, 2,
                     cv::LINE_AA);
            const float dx = edge.from.point3d.x - edge.to.point3d.x;
            const float dy = edge.from.point3d.y - edge.to.point3d.y;
            const float dz = edge.from.point3d.z - edge.to.point3d.z;
            // The 3D length of the edge; the label below drops its fraction.
            const double distance =
                std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz);
            const std::string edgeLabel = std::to_string(static_cast<int>(distance)) + ", " + scoreLabel(edge.score);
            cv::putText(image, edgeLabel, rounded((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), kFont, kFontScale, white, 1,
                        cv::LINE_8);
        }
    }
}

void HypothesisSkeleton::visualise_hyp(int chainType, cv::Mat image) {
    // The cv::Mat header is passed by value but shares its pixels, so the drawing shows up in this
    // image and in the caller's.
    drawHypothesisChains(*this, chainType, image);
    cv::imshow("score_debug", image);
    cv::waitKey(0);
}

void choose_top_chains(std::vector<std::vector<HyphotesisChain>> lists, std::vector<HyphotesisChain>& result) {
    if (result.size() < lists.size()) {
        throw std::invalid_argument("choose_top_chains needs one result entry per candidate list");
    }
    const std::vector<long> chosen = detail::chooseChainIndices(lists, ChainAccess());
    for (std::size_t k = 0; k < lists.size(); ++k) {
        // A negative index means that no chain was chosen for this list, and result[k] keeps its
        // old value.
        if (chosen[k] >= 0) {
            HyphotesisChain& winner = lists[k][static_cast<std::size_t>(chosen[k])];
            // A placeholder that wins is not written.
            if (!winner.isEmpty) {
                // lists is this function's own copy, so the winner can be moved out of it.
                result[k] = std::move(winner);
            }
        }
    }
}

}  // namespace velk::vurko
