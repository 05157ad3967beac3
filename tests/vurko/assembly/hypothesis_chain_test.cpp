/*
 * Checks how HyphotesisChain scores a list of edges and how chains compare. The constructor
 * divides the summed edge scores by the full length of the chain's type, three edges for types 0
 * to 3 and one for type 4, and the operators then rank chains by that score alone. A default-built
 * chain is a placeholder that loses to chains built from edges, even from an empty list.
 */
#include "vurko/assembly/hypothesis_chain.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "edge_builders.hpp"

namespace velk::vurko {
namespace {

using test::scoredEdge;

struct ScoreCase {
    const char* name;
    std::vector<double> edgeScores;
    int chainType;
    double expected;
};

class ChainScore : public ::testing::TestWithParam<ScoreCase> {};

// Missing edges count as zero, so a short chain scores lower than a complete one of equal quality:
// 0.8 and 0.6 in type 2 give 1.4 / 3, about 0.467, not 0.7. A chain built from no edges scores 0
// and still has isEmpty false.
TEST_P(ChainScore, IsTheMeanOverTheFullLengthOfItsType) {
    const ScoreCase& c = GetParam();
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < c.edgeScores.size(); ++i) {
        edges.push_back(scoredEdge(c.edgeScores[i], static_cast<int>(i)));
    }
    const HyphotesisChain chain(edges, c.chainType);
    EXPECT_DOUBLE_EQ(chain.score, c.expected);
    EXPECT_FALSE(chain.isEmpty);
    EXPECT_EQ(chain.chainType, c.chainType);
    EXPECT_EQ(chain.edges.size(), edges.size());
    EXPECT_EQ(chain.edgesPerType, (std::vector<int>{3, 3, 3, 3, 1}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainScore,
                         ::testing::Values(ScoreCase{"Empty", {}, 2, 0.0}, ScoreCase{"LegOneEdge", {0.9}, 0, 0.3},
                                           ScoreCase{"HeadOneEdge", {0.9}, 4, 0.9},
                                           ScoreCase{"ArmFull", {0.8, 0.6, 0.5}, 2, 1.9 / 3},
                                           ScoreCase{"ArmTwoEdges", {0.8, 0.6}, 2, 1.4 / 3},
                                           ScoreCase{"ArmOneEdge", {0.8}, 3, 0.8 / 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HyphotesisChain, PlaceholderRanksBelowEveryBuiltChain) {
    const HyphotesisChain placeholder;
    EXPECT_TRUE(placeholder.isEmpty);
    EXPECT_EQ(placeholder.score, -100000.0);
    EXPECT_TRUE(placeholder.edges.empty());
    EXPECT_EQ(placeholder.edgesPerType, (std::vector<int>{3, 3, 3, 3, 1}));

    const HyphotesisChain empty(std::vector<Edge>{}, 0);
    EXPECT_TRUE(placeholder < empty);
    EXPECT_TRUE(empty > placeholder);
}

TEST(HyphotesisChain, ComparisonsAreStrictAndIgnoreIsEmpty) {
    const HyphotesisChain a({scoredEdge(0.6, 0)}, 4);
    const HyphotesisChain b({scoredEdge(0.6, 1)}, 4);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a > b);

    // With equal scores the flag must not tip the comparison, so only the very low score keeps a
    // real placeholder last.
    HyphotesisChain fakePlaceholder = a;
    fakePlaceholder.isEmpty = true;
    EXPECT_FALSE(fakePlaceholder < a);

    // A NaN score makes both operators false, so code that loops until one chain wins cannot count
    // on a winner.
    HyphotesisChain nan = a;
    nan.score = std::nan("");
    EXPECT_FALSE(nan < a);
    EXPECT_FALSE(nan > a);
    EXPECT_FALSE(a < nan);
}

TEST(HyphotesisChain, SortsBestFirstWithGreater) {
    std::vector<HyphotesisChain> chains;
    for (double s : {0.3, 0.9, 0.5}) {
        // Type 4 divides by 1, so each chain's score equals its edge's score. Sorting needs scores
        // free of NaN, which would break the ordering that std::sort requires.
        chains.emplace_back(std::vector<Edge>{scoredEdge(s, 0)}, 4);
    }
    std::sort(chains.begin(), chains.end(), std::greater<HyphotesisChain>());
    EXPECT_DOUBLE_EQ(chains[0].score, 0.9);
    EXPECT_DOUBLE_EQ(chains[2].score, 0.3);
}

// The new score is (0.3 + 0.3) / 3 = 0.2, with the divisor still that of type 0. The stored edge
// list stays as it was, so score and edges can disagree after such a call.
TEST(HyphotesisChain, CalcScoresUsesTheGivenEdgesNotTheMember) {
    HyphotesisChain chain({scoredEdge(0.9, 0)}, 0);
    chain.calcScores({scoredEdge(0.3, 1), scoredEdge(0.3, 2)});
    EXPECT_DOUBLE_EQ(chain.score, 0.2);
    EXPECT_EQ(chain.edges.size(), 1u);
}

TEST(HyphotesisChain, CopiesAreIndependent) {
    HyphotesisChain source({scoredEdge(0.9, 7)}, 4);
    HyphotesisChain copy = source;
    copy.edges.push_back(scoredEdge(0.5, 8));
    copy.edges[0].id = 99;
    EXPECT_EQ(source.edges.size(), 1u);
    EXPECT_EQ(source.getEdges()[0].id, 7);
}

}  // namespace
}  // namespace velk::vurko
