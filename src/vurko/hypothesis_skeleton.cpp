/*
 * Gathers candidate limb chains by chain type and decides which of them win. add_hypothesis fills
 * the per-type lists that getBestHypothesis and the debug drawing read. choose_top_chains works
 * apart from those lists: it takes one candidate list per person, hands out chains greedily by
 * score, and uses ClaimedIds to keep an edge from going to two persons. Its lists must arrive
 * sorted best first, because it only walks forward through them.
 */
#include "vurko/hypothesis_skeleton.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

namespace velk::vurko {

namespace {

// Index of the first chain with the highest score.
std::size_t bestIndex(const std::vector<HyphotesisChain>& list) {
    // An empty list also yields 0, so a caller must rule that out before indexing with the result.
    std::size_t best = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[best] < list[i]) {
            best = i;
        }
    }
    return best;
}

// Cuts the six-decimal text to four characters without rounding: 0.879 prints as "0.879000" and
// becomes "0.87", while 12.5 becomes "12.5".
std::string scoreLabel(double score) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", score);
    return std::string(text).substr(0, 4);
}

cv::Point rounded(float x, float y) { return {cvRound(x), cvRound(y)}; }

// The edge ids taken by chosen chains. Frame edge ids are small and dense,
// so a flag per id does; anything else falls back to a set.
class ClaimedIds {
public:
    // Scans every candidate edge once to find the id range, which decides between flags and set
    // before anything is claimed.
    explicit ClaimedIds(const std::vector<std::vector<HyphotesisChain>>& lists) {
        bool any = false;
        for (const auto& list : lists) {
            for (const HyphotesisChain& chain : list) {
                for (const Edge& edge : chain.edges) {
                    lowest_ = any ? std::min(lowest_, edge.id) : edge.id;
                    highest_ = any ? std::max(highest_, edge.id) : edge.id;
                    any = true;
                }
            }
        }
        // Widened to long long because the difference of two extreme int ids would overflow. Ids 5
        // to 9 give a span of 5, with id 5 at flag 0.
        const long long span = static_cast<long long>(highest_) - lowest_ + 1;
        if (any && span <= kMaxFlags) {
            flags_.assign(static_cast<std::size_t>(span), 0);
        } else {
            // Without any edge both stores stay unused; sharesEdge then has no edges to loop over
            // and never indexes the empty flags.
            useSet_ = any;
        }
    }

    bool empty() const { return count_ == 0; }

    // The id must come from the lists given to the constructor, since the flag index is not
    // range-checked.
    void claim(int id) {
        ++count_;
        if (useSet_) {
            set_.insert(id);
        } else if (!flags_.empty()) {
            flags_[static_cast<std::size_t>(static_cast<long long>(id) - lowest_)] = 1;
        }
    }

    bool sharesEdge(const HyphotesisChain& chain) const {
        for (const Edge& edge : chain.edges) {
            if (useSet_ ? set_.count(edge.id) != 0 : flags_[static_cast<std::size_t>(static_cast<long long>(edge.id) - lowest_)] != 0) {
                return true;
            }
        }
        return false;
    }

private:
    // At one byte per flag this caps the array at 4 MiB; a wider id range goes to the set.
    static constexpr long long kMaxFlags = 1 << 22;
    int lowest_ = 0;
    int highest_ = 0;
    std::size_t count_ = 0;
    bool useSet_ = false;
    std::vector<char> flags_;
    std::unordered_set<int> set_;
};

constexpr int kFont = cv::FONT_HERSHEY_PLAIN;
constexpr double kFontScale = 0.5;

}  // namespace

HypothesisSkeleton::HypothesisSkeleton()
    : chains(kChainTypes),
      debugColors{{0, 255, 0, 0},   {255, 0, 0, 0},   {255, 255, 0, 0}, {255, 0, 255, 0},
                  {0, 255, 255, 0}, {0, 128, 255, 0}, {128, 0, 255, 0}, {128, 255, 0, 0},
                  {0, 255, 128, 0}, {255, 128, 0, 0}, {255, 0, 128, 0}} {}

// A chainType outside the table makes at() throw std::out_of_range before anything is stored. The
// paths are taken by value so that their edges can be moved into the chains.
void HypothesisSkeleton::add_hypothesis(std::vector<std::vector<Edge>> paths, int chainType) {
    std::vector<HyphotesisChain>& list = chains.at(static_cast<std::size_t>(chainType));
    list.reserve(list.size() + paths.size());
    for (std::vector<Edge>& path : paths) {
        list.emplace_back(std::move(path), chainType);
    }
}

// Types without candidates are skipped, so a position in the result is not a chain type: with
// candidates for types 0 and 2 only, entry 1 belongs to type 2.
std::vector<std::vector<Edge>> HypothesisSkeleton::getBestHypothesis() {
    std::vector<std::vector<Edge>> best;
    for (std::vector<HyphotesisChain>& list : chains) {
        if (!list.empty()) {
            best.push_back(list[bestIndex(list)].getEdges());
        }
    }
    return best;
}

// The chains are copied before sorting, so the hypothesis keeps its order. The Mat is passed by
// value but shares its pixels, so the drawing lands in the caller's image.
void drawHypothesisChains(const HypothesisSkeleton& hypothesis, int chainType, cv::Mat image) {
    std::vector<HyphotesisChain> sorted = hypothesis.chains.at(static_cast<std::size_t>(chainType));
    // Ascending order draws the better chains later, on top of the weaker ones.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const HyphotesisChain& a, const HyphotesisChain& b) { return a < b; });
    const std::size_t best = bestIndex(sorted);
    const cv::Scalar white(255, 255, 255);

    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const HyphotesisChain& chain = sorted[i];
        // Shifts each chain diagonally so that chains sharing limbs stay distinguishable: chain 0
        // moves by -10 pixels, chain 10 not at all, chain 12 by +2.
        const float offset = static_cast<float>(i) - 10.0f;
        std::string label = scoreLabel(chain.score);
        // The colours repeat once the chains outnumber them.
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
            const double distance = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy +
                                              static_cast<double>(dz) * dz);
            const std::string edgeLabel = std::to_string(static_cast<int>(distance)) + ", " + scoreLabel(edge.score);
            cv::putText(image, edgeLabel, rounded((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), kFont, kFontScale, white, 1,
                        cv::LINE_8);
        }
    }
}

void HypothesisSkeleton::visualise_hyp(int chainType, cv::Mat image) {
    drawHypothesisChains(*this, chainType, image);
    cv::imshow("score_debug", image);
    // Blocks until a key is pressed.
    cv::waitKey(0);
}

// Each round compares the best still available chain of every open list and settles the list that
// wins. With A = {0.9 on edge 7, 0.5 on edge 8} and B = {0.8 on edge 7, 0.6 on edge 9}, A takes
// 0.9 and claims edge 7, so B moves on and gets 0.6. A list that runs out of free chains leaves
// its result entry untouched.
void choose_top_chains(std::vector<std::vector<HyphotesisChain>> lists, std::vector<HyphotesisChain>& result) {
    if (result.size() < lists.size()) {
        throw std::invalid_argument("choose_top_chains needs one result entry per candidate list");
    }
    constexpr long kDone = -1;
    // Position of the current proposal in each list. It never moves back, because a claimed edge
    // is never released.
    std::vector<long> cursor(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k) {
        cursor[k] = lists[k].empty() ? kDone : 0;
    }
    ClaimedIds claimed(lists);

    // Proposals are pointers into the lists: copying chains buys nothing here.
    while (true) {
        const HyphotesisChain* winner = nullptr;
        std::size_t winnerList = 0;
        for (std::size_t k = 0; k < lists.size(); ++k) {
            if (cursor[k] == kDone) {
                continue;
            }
            // Before the first claim nothing can collide, and every open cursor is at 0 of a
            // non-empty list, so the end check can be skipped too.
            if (!claimed.empty()) {
                while (cursor[k] < static_cast<long>(lists[k].size()) &&
                       claimed.sharesEdge(lists[k][static_cast<std::size_t>(cursor[k])])) {
                    ++cursor[k];
                }
                if (cursor[k] == static_cast<long>(lists[k].size())) {
                    cursor[k] = kDone;
                    continue;
                }
            }
            const HyphotesisChain& proposal = lists[k][static_cast<std::size_t>(cursor[k])];
            // First of equal top scores wins, so the lowest list index among ties.
            if (winner == nullptr || *winner < proposal) {
                winner = &proposal;
                winnerList = k;
            }
        }
        // Only placeholders left: every person is settled.
        if (winner == nullptr) {
            return;
        }
        if (!winner->isEmpty) {
            result[winnerList] = *winner;
        }
        // Closing the list gives a person at most one chain and ends the loop after at most one
        // winning round per list.
        cursor[winnerList] = kDone;
        for (const Edge& edge : winner->edges) {
            claimed.claim(edge.id);
        }
    }
}

}  // namespace velk::vurko
