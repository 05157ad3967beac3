/*
 * Tests how conflicting chains are shared out among people and how HypothesisSkeleton gathers
 * chains by type. choose_top_chains takes one list per person, best chain first, and fills the
 * result slot of the same index; a chain that shares an edge id with one already chosen is passed
 * over for the next in its list. HypothesisSkeleton turns paths of edges into scored chains, picks
 * the best of each type, and can have its chains drawn on an image.
 */
#include "vurko/assembly/hypothesis_skeleton.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "edge_builders.hpp"

namespace velk::vurko {
namespace {

using test::scoredEdge;

// A head-type chain (divided by 1) with the given score spread over its edge ids.
HyphotesisChain chain(double score, std::vector<int> ids) {
    // Splitting the score keeps the total: chain(0.9, {4, 7, 9}) has three edges of 0.3, which sum
    // to 0.9 and are divided by 1. With no ids the loop body, and with it the division, never
    // runs.
    std::vector<Edge> edges;
    for (int id : ids) {
        edges.push_back(scoredEdge(score / static_cast<double>(ids.size()), id));
    }
    return HyphotesisChain(edges, 4);
}

std::vector<int> idsOf(const HyphotesisChain& c) {
    std::vector<int> ids;
    for (const Edge& e : c.edges) {
        ids.push_back(e.id);
    }
    return ids;
}

// The 0.9 chain wins first and takes edges 4, 7 and 9. The 0.8 chain also needs edge 7, so the
// second person falls back to the 0.6 chain with edges 5 and 11.
TEST(ChooseTopChains, WorkedExampleFallsBackToTheNextConflictFreeChain) {
    std::vector<HyphotesisChain> result(2);
    choose_top_chains({{chain(0.9, {4, 7, 9}), chain(0.5, {4, 8})}, {chain(0.8, {5, 7, 10}), chain(0.6, {5, 11})}},
                      result);
    EXPECT_EQ(idsOf(result[0]), (std::vector<int>{4, 7, 9}));
    EXPECT_EQ(idsOf(result[1]), (std::vector<int>{5, 11}));
}

// Without the spare chain of the previous example nothing is left for the second person, and the
// slot stays as the caller made it.
TEST(ChooseTopChains, PersonWhoseChainsAllConflictKeepsItsPlaceholder) {
    std::vector<HyphotesisChain> result(2);
    choose_top_chains({{chain(0.9, {4, 7, 9}), chain(0.5, {4, 8})}, {chain(0.8, {5, 7, 10})}}, result);
    EXPECT_EQ(idsOf(result[0]), (std::vector<int>{4, 7, 9}));
    EXPECT_TRUE(result[1].isEmpty);
}

// The empty first list keeps its slot, so positions in the result still match the people. Edge 2
// is wanted by both others at 0.7, and the earlier list gets it.
TEST(ChooseTopChains, EqualConflictingScoresGoToTheLowerListIndex) {
    std::vector<HyphotesisChain> result(3);
    choose_top_chains({{}, {chain(0.7, {1, 2})}, {chain(0.7, {2, 3})}}, result);
    EXPECT_TRUE(result[0].isEmpty);
    EXPECT_EQ(idsOf(result[1]), (std::vector<int>{1, 2}));
    EXPECT_TRUE(result[2].isEmpty);
}

// Edge 1 also occurs in the second person's weaker chain, but that chain is not needed, so it
// blocks nobody.
TEST(ChooseTopChains, DisjointChainsAllGetTheirBest) {
    std::vector<HyphotesisChain> result(2);
    choose_top_chains({{chain(0.4, {1}), chain(0.3, {2})}, {chain(0.8, {3}), chain(0.2, {1})}}, result);
    EXPECT_EQ(idsOf(result[0]), (std::vector<int>{1}));
    EXPECT_EQ(idsOf(result[1]), (std::vector<int>{3}));
}

TEST(ChooseTopChains, SingleListGivesItsFirstChain) {
    std::vector<HyphotesisChain> result(1);
    choose_top_chains({{chain(0.9, {1}), chain(0.95, {2}), chain(0.1, {3})}}, result);
    EXPECT_EQ(idsOf(result[0]), (std::vector<int>{1}));  // the list is taken as sorted
}

TEST(ChooseTopChains, EmptyListsAndNoListsLeaveTheResultAlone) {
    // A real chain sits in the first slot to show that slots without candidates are left
    // untouched, not reset to placeholders.
    std::vector<HyphotesisChain> result{chain(0.5, {42}), HyphotesisChain()};
    choose_top_chains({{}, {}}, result);
    EXPECT_EQ(idsOf(result[0]), (std::vector<int>{42}));
    EXPECT_TRUE(result[1].isEmpty);
    choose_top_chains({}, result);
    EXPECT_EQ(result.size(), 2u);
}

// Conflicts are decided by edge id, so two chains may start from the same neck candidate.
TEST(ChooseTopChains, SharingAKeypointWithoutAnEdgeIsNoConflict) {
    // Both chains use neck candidate 0 but different edges.
    std::vector<HyphotesisChain> result(2);
    choose_top_chains({{HyphotesisChain({test::edge(JOINT_NECK, 0, JOINT_NOSE, 0, 0.9, 1)}, 4)},
                       {HyphotesisChain({test::edge(JOINT_NECK, 0, JOINT_NOSE, 1, 0.8, 2)}, 4)}},
                      result);
    EXPECT_FALSE(result[0].isEmpty);
    EXPECT_FALSE(result[1].isEmpty);
}

TEST(ChooseTopChains, ChainsThatNeverWinAComparisonStillEndTheSearch) {
    // A NaN score compares false both ways; the call must still come back.
    HyphotesisChain odd = chain(0.5, {1});
    odd.score = std::nan("");
    std::vector<HyphotesisChain> result(2);
    choose_top_chains({{}, {odd}}, result);
    EXPECT_TRUE(result[0].isEmpty);
}

// Each list needs a result slot, so two lists with one slot are refused. A longer result is
// accepted, as the call with no lists above shows.
TEST(ChooseTopChains, RefusesAResultShorterThanTheLists) {
    std::vector<HyphotesisChain> result(1);
    EXPECT_THROW(choose_top_chains({{chain(0.5, {1})}, {chain(0.4, {2})}}, result), std::invalid_argument);
}

TEST(HypothesisSkeleton, StartsWithFiveEmptyListsAndElevenColours) {
    HypothesisSkeleton hypothesis;
    EXPECT_EQ(hypothesis.chains.size(), 5u);
    for (const auto& list : hypothesis.chains) {
        EXPECT_TRUE(list.empty());
    }
    ASSERT_EQ(hypothesis.debugColors.size(), 11u);
    EXPECT_EQ(hypothesis.debugColors[0], cv::Scalar(0, 255, 0, 0));
    EXPECT_EQ(hypothesis.debugColors[10], cv::Scalar(255, 0, 128, 0));
    EXPECT_TRUE(hypothesis.getBestHypothesis().empty());
}

// Each path becomes its own chain, even when one is the start of another, as with edge 1 here. The
// two-edge path scores (0.3 + 0.6) / 3 = 0.3 because type 2 has a full length of three. An empty
// set of paths adds no chain.
TEST(HypothesisSkeleton, AddHypothesisAppendsInPathOrderToItsTypeOnly) {
    HypothesisSkeleton hypothesis;
    hypothesis.add_hypothesis({{scoredEdge(0.3, 1)}, {scoredEdge(0.3, 1), scoredEdge(0.6, 2)}, {scoredEdge(0.9, 3)}},
                              2);
    hypothesis.add_hypothesis({}, 3);
    ASSERT_EQ(hypothesis.chains[2].size(), 3u);
    EXPECT_EQ(hypothesis.chains[2][1].edges.size(), 2u);
    EXPECT_DOUBLE_EQ(hypothesis.chains[2][1].score, 0.3);
    EXPECT_EQ(hypothesis.chains[2][2].edges[0].id, 3);
    for (int type : {0, 1, 3, 4}) {
        EXPECT_TRUE(hypothesis.chains[type].empty());
    }
}

// Type 3 is added first, yet the result follows type order. Types without chains are skipped, so
// an index into the result is not a type number. Division by 3 turns the 0.6 edges into equal
// chain scores of 0.2, and the first one added wins.
TEST(HypothesisSkeleton, BestHypothesisTakesTheFirstTopChainOfEachNonEmptyType) {
    HypothesisSkeleton hypothesis;
    hypothesis.add_hypothesis({{scoredEdge(0.9, 3)}}, 3);
    hypothesis.add_hypothesis({{scoredEdge(0.3, 1)}, {scoredEdge(0.6, 2)}, {scoredEdge(0.6, 5)}}, 1);
    const auto best = hypothesis.getBestHypothesis();
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0][0].id, 2);  // type 1 first; of the equal 0.6 chains the earlier
    EXPECT_EQ(best[1][0].id, 3);
}

TEST(HypothesisSkeleton, DebugDrawingMarksTheImageAndLeavesEdgelessChainsUnlabelled) {
    HypothesisSkeleton hypothesis;
    Edge e = test::edge(JOINT_NECK, 0, JOINT_NOSE, 0, 0.8, 1);
    // The drawing uses drawPoint and not x and y, so it has to be set by hand. Both points lie
    // inside the image of 120 columns and 100 rows.
    e.from.drawPoint = {40.0f, 40.0f};
    e.to.drawPoint = {80.0f, 60.0f};
    hypothesis.add_hypothesis({{e}, {}}, 4);
    cv::Mat image = cv::Mat::zeros(100, 120, CV_8UC3);
    drawHypothesisChains(hypothesis, 4, image);  // shares pixels with image
    // countNonZero accepts only one channel, so the image is viewed as a single channel of three
    // times the width.
    EXPECT_GT(cv::countNonZero(image.reshape(1)), 0);

    cv::Mat untouched = cv::Mat::zeros(100, 120, CV_8UC3);
    drawHypothesisChains(HypothesisSkeleton(), 4, untouched);
    EXPECT_EQ(cv::countNonZero(untouched.reshape(1)), 0);
}

}  // namespace
}  // namespace velk::vurko
