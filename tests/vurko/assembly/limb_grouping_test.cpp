#include "vurko/assembly/limb_grouping.hpp"

#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "edge_builders.hpp"
#include "vurko/assembly/hypothesis_skeleton.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {
namespace {

using test::edge;

// Edge lists of all 19 limbs, filled per test.
class LimbGrouping : public ::testing::Test {
protected:
    LimbGrouping() : limbEdges(19) {}

    void add(int limb, Joint a, int from, Joint b, int to, double score = 0.6) {
        limbEdges[limb].push_back(edge(a, from, b, to, score, nextId++));
    }

    static std::vector<std::vector<int>> idsOf(const std::vector<std::vector<Edge>>& chains) {
        std::vector<std::vector<int>> ids;
        for (const auto& chain : chains) {
            ids.emplace_back();
            for (const Edge& e : chain) {
                ids.back().push_back(e.id);
            }
        }
        return ids;
    }

    std::vector<std::vector<Edge>> limbEdges;
    int nextId = 0;
};

const std::vector<int> kRightLeg = {0, 1, 2};

TEST_F(LimbGrouping, LegWithoutAnkleGivesTheHipAndKneePrefixes) {
    add(0, JOINT_NECK, 0, JOINT_R_HIP, 0);    // id 0
    add(1, JOINT_R_HIP, 0, JOINT_R_KNEE, 0);  // id 1
    EXPECT_EQ(idsOf(enumerateChains(limbEdges, kRightLeg, 0)), (std::vector<std::vector<int>>{{0}, {0, 1}}));
}

TEST_F(LimbGrouping, FirstLimbWithoutEdgeFromTheNeckGivesNothing) {
    add(0, JOINT_NECK, 1, JOINT_R_HIP, 0);
    add(1, JOINT_R_HIP, 0, JOINT_R_KNEE, 0);
    add(2, JOINT_R_KNEE, 0, JOINT_R_ANKLE, 0);
    EXPECT_TRUE(enumerateChains(limbEdges, kRightLeg, 0).empty());
    EXPECT_EQ(enumerateChains(limbEdges, kRightLeg, 1).size(), 3u);
}

TEST_F(LimbGrouping, ChainsLinkOnlyThroughCandidateIndices) {
    add(0, JOINT_NECK, 0, JOINT_R_HIP, 0);      // id 0
    add(0, JOINT_NECK, 0, JOINT_R_HIP, 1);      // id 1
    add(1, JOINT_R_HIP, 1, JOINT_R_KNEE, 0);    // id 2: extends only chain {1}
    add(1, JOINT_R_HIP, 0, JOINT_R_KNEE, 1);    // id 3: extends only chain {0}
    add(1, JOINT_R_HIP, 2, JOINT_R_KNEE, 2);    // id 4: starts at a hip no chain reaches
    add(2, JOINT_R_KNEE, 2, JOINT_R_ANKLE, 0);  // id 5: from the unreachable knee
    EXPECT_EQ(idsOf(enumerateChains(limbEdges, kRightLeg, 0)),
              (std::vector<std::vector<int>>{{0}, {1}, {1, 2}, {0, 3}}));
}

TEST_F(LimbGrouping, EmptyMiddleLimbStopsTheChainAndLaterLimbsAreIgnored) {
    add(0, JOINT_NECK, 0, JOINT_R_HIP, 0);
    add(2, JOINT_R_KNEE, 0, JOINT_R_ANKLE, 0);
    EXPECT_EQ(idsOf(enumerateChains(limbEdges, kRightLeg, 0)), (std::vector<std::vector<int>>{{0}}));
}

TEST_F(LimbGrouping, NoNeckCandidateGivesNoPersons) {
    add(14, JOINT_NECK, 0, JOINT_NOSE, 0);
    EXPECT_TRUE(groupLimbsIntoPersons(limbEdges, chainGroupTable(), 0).empty());
}

TEST_F(LimbGrouping, PersonsCollectTheirChosenChainsInGroupOrder) {
    // Person 0: head, full right arm. Person 1: head only.
    add(6, JOINT_NECK, 0, JOINT_R_SHOULDER, 0);     // id 0
    add(7, JOINT_R_SHOULDER, 0, JOINT_R_ELBOW, 0);  // id 1
    add(8, JOINT_R_ELBOW, 0, JOINT_R_WRIST, 0);     // id 2
    add(14, JOINT_NECK, 0, JOINT_NOSE, 0);          // id 3
    add(14, JOINT_NECK, 1, JOINT_NOSE, 1);          // id 4
    add(9, JOINT_R_SHOULDER, 0, JOINT_R_EAR, 0);    // id 5: belongs to no group
    const auto persons = groupLimbsIntoPersons(limbEdges, chainGroupTable(), 2);
    ASSERT_EQ(persons.size(), 2u);
    EXPECT_EQ(idsOf(persons), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4}}));
}

TEST_F(LimbGrouping, CompetingPersonsGetConflictFreeChains) {
    // Both necks reach the same nose; neck 1's edge is stronger and wins it.
    add(14, JOINT_NECK, 0, JOINT_NOSE, 0, 0.5);  // id 0
    add(14, JOINT_NECK, 1, JOINT_NOSE, 0, 0.9);  // id 1
    add(14, JOINT_NECK, 0, JOINT_NOSE, 1, 0.4);  // id 2
    const auto persons = groupLimbsIntoPersons(limbEdges, chainGroupTable(), 2);
    // Different edges, so both keep their best: the shared nose is no conflict.
    EXPECT_EQ(idsOf(persons), (std::vector<std::vector<int>>{{0}, {1}}));
}

TEST_F(LimbGrouping, SharedEdgeGoesToTheBetterChainTheOtherFallsBackToAPrefix) {
    // Right arm: both necks reach shoulder 0, whose elbow edge both chains want.
    add(6, JOINT_NECK, 0, JOINT_R_SHOULDER, 0, 0.5);     // id 0
    add(6, JOINT_NECK, 1, JOINT_R_SHOULDER, 0, 0.9);     // id 1
    add(7, JOINT_R_SHOULDER, 0, JOINT_R_ELBOW, 0, 0.8);  // id 2, reachable from both
    const auto persons = groupLimbsIntoPersons(limbEdges, chainGroupTable(), 2);
    // Neck 1's chain {1, 2} (1.7/3) wins edge 2; neck 0 falls back to {0}.
    EXPECT_EQ(idsOf(persons), (std::vector<std::vector<int>>{{0}, {1, 2}}));
}

// The grouping step by step with the hypothesis classes: every chain into a
// HypothesisSkeleton per neck, sorted copies per type, choose_top_chains, and
// the chosen chains' edges appended in type order.
std::vector<std::vector<Edge>> groupStepByStep(const std::vector<std::vector<Edge>>& limbEdges, int necks) {
    const auto& groups = chainGroupTable();
    std::vector<HypothesisSkeleton> hypotheses(static_cast<std::size_t>(necks));
    for (int n = 0; n < necks; ++n) {
        for (std::size_t g = 0; g < groups.size(); ++g) {
            hypotheses[n].add_hypothesis(enumerateChains(limbEdges, groups[g], n), static_cast<int>(g));
        }
    }
    std::vector<std::vector<Edge>> persons(static_cast<std::size_t>(necks));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::vector<HyphotesisChain>> lists;
        for (const HypothesisSkeleton& hypothesis : hypotheses) {
            lists.push_back(hypothesis.chains[g]);
            std::stable_sort(lists.back().begin(), lists.back().end(), std::greater<HyphotesisChain>());
        }
        std::vector<HyphotesisChain> chosen(static_cast<std::size_t>(necks));
        choose_top_chains(lists, chosen);
        for (int n = 0; n < necks; ++n) {
            if (!chosen[n].isEmpty) {
                for (const Edge& e : chosen[n].getEdges()) {
                    persons[n].push_back(e);
                }
            }
        }
    }
    return persons;
}

TEST_F(LimbGrouping, MatchesTheStepByStepGroupingOnCrowdedRandomFrames) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> count(0, 6);
        std::uniform_int_distribution<int> coarseScore(1, 4);  // coarse, so that ties happen
        std::bernoulli_distribution accepted(0.35);
        std::vector<int> candidates(18);
        for (int& c : candidates) {
            c = count(random);
        }
        limbEdges.assign(19, {});
        nextId = 0;
        const auto& limbs = limbTable();
        for (int limb = 0; limb < 19; ++limb) {
            const auto [a, b] = limbs[limb];
            for (int i = 0; i < candidates[a]; ++i) {
                for (int j = 0; j < candidates[b]; ++j) {
                    if (accepted(random)) {
                        add(limb, a, i, b, j, 0.2 + 0.2 * coarseScore(random));
                    }
                }
            }
        }
        const int necks = candidates[JOINT_NECK];
        EXPECT_EQ(idsOf(groupLimbsIntoPersons(limbEdges, chainGroupTable(), necks)),
                  idsOf(groupStepByStep(limbEdges, necks)))
            << "seed " << seed;
    }
}

TEST(ChainGroupTable, FollowsTheLimbPathsFromTheNeck) {
    EXPECT_EQ(chainGroupTable(), (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {10, 11, 12}, {14}}));
}

}  // namespace
}  // namespace velk::vurko
