#include "vurko/limb_grouping.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "vurko/hypothesis_chain.hpp"
#include "vurko/hypothesis_skeleton.hpp"

namespace velk::vurko {

const std::vector<std::vector<int>>& chainGroupTable() {
    static const std::vector<std::vector<int>> groups = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {10, 11, 12}, {14}};
    return groups;
}

std::vector<std::vector<Edge>> enumerateChains(const std::vector<std::vector<Edge>>& limbEdges,
                                               const std::vector<int>& group, int neckIndex) {
    std::vector<std::vector<Edge>> chains;
    // Chains of exactly k edges are the last block appended, from lengthStart on.
    std::size_t lengthStart = 0;
    for (std::size_t k = 0; k < group.size(); ++k) {
        const std::vector<Edge>& edges = limbEdges.at(static_cast<std::size_t>(group[k]));
        if (edges.empty()) {
            break;
        }
        std::vector<std::vector<Edge>> built;
        const std::size_t previousEnd = chains.size();
        for (const Edge& edge : edges) {
            if (k == 0) {
                if (edge.from.index == neckIndex) {
                    built.push_back({edge});
                }
                continue;
            }
            for (std::size_t c = lengthStart; c < previousEnd; ++c) {
                if (chains[c].back().to.index == edge.from.index) {
                    std::vector<Edge> longer;
                    longer.reserve(k + 1);
                    longer = chains[c];
                    longer.push_back(edge);
                    built.push_back(std::move(longer));
                }
            }
        }
        if (built.empty()) {
            break;
        }
        lengthStart = previousEnd;
        chains.insert(chains.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    }
    return chains;
}

std::vector<std::vector<Edge>> groupLimbsIntoPersons(const std::vector<std::vector<Edge>>& limbEdges,
                                                     const std::vector<std::vector<int>>& chainGroups,
                                                     int neckCount) {
    const std::size_t persons = static_cast<std::size_t>(std::max(neckCount, 0));
    std::vector<HypothesisSkeleton> hypotheses(persons);
    for (std::size_t n = 0; n < persons; ++n) {
        for (std::size_t g = 0; g < chainGroups.size(); ++g) {
            hypotheses[n].add_hypothesis(enumerateChains(limbEdges, chainGroups[g], static_cast<int>(n)),
                                         static_cast<int>(g));
        }
    }

    std::vector<std::vector<Edge>> personEdges(persons);
    if (persons == 0) {
        return personEdges;
    }
    for (std::size_t g = 0; g < chainGroups.size(); ++g) {
        std::vector<std::vector<HyphotesisChain>> sorted;
        sorted.reserve(persons);
        // The hypotheses are not read again, so their lists are moved, not copied.
        for (HypothesisSkeleton& hypothesis : hypotheses) {
            sorted.push_back(std::move(hypothesis.chains.at(g)));
            // Equal scores keep their build order: shorter chains first.
            std::stable_sort(sorted.back().begin(), sorted.back().end(), std::greater<HyphotesisChain>());
        }
        std::vector<HyphotesisChain> chosen(persons);
        choose_top_chains(std::move(sorted), chosen);
        for (std::size_t n = 0; n < persons; ++n) {
            if (!chosen[n].isEmpty) {
                personEdges[n].insert(personEdges[n].end(), chosen[n].edges.begin(), chosen[n].edges.end());
            }
        }
    }
    return personEdges;
}

}  // namespace velk::vurko
