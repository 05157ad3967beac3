#include "vurko/limb_grouping.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "vurko/hypothesis_chain.hpp"
#include "vurko/hypothesis_skeleton.hpp"

namespace velk::vurko {

namespace {

// The chains best first by operator> (which compares scores only); equal
// scores keep their build order (shorter chains first). Scores are sorted
// with the positions beside them, so every chain is moved exactly once.
std::vector<HyphotesisChain> sortedBestFirst(std::vector<HyphotesisChain> chains,
                                             std::vector<std::pair<double, std::size_t>>& order) {
    order.clear();
    for (std::size_t i = 0; i < chains.size(); ++i) {
        order.emplace_back(chains[i].score, i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<HyphotesisChain> sorted;
    sorted.reserve(chains.size());
    for (const auto& entry : order) {
        sorted.push_back(std::move(chains[entry.second]));
    }
    return sorted;
}

}  // namespace

const std::vector<std::vector<int>>& chainGroupTable() {
    static const std::vector<std::vector<int>> groups = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {10, 11, 12}, {14}};
    return groups;
}

std::vector<std::vector<Edge>> enumerateChains(const std::vector<std::vector<Edge>>& limbEdges,
                                               const std::vector<int>& group, int neckIndex) {
    std::vector<std::vector<Edge>> chains;
    // Chains of exactly k edges are the last block appended, from lengthStart on.
    std::size_t lengthStart = 0;
    // (end candidate index, chain position) of that block, sorted, so that an
    // edge finds the chains it extends without a scan; equal ends stay in
    // chain order, which keeps the build order.
    std::vector<std::pair<int, std::size_t>> ends;
    for (std::size_t k = 0; k < group.size(); ++k) {
        const std::vector<Edge>& edges = limbEdges.at(static_cast<std::size_t>(group[k]));
        if (edges.empty()) {
            break;
        }
        const std::size_t previousEnd = chains.size();
        if (k == 0) {
            for (const Edge& edge : edges) {
                if (edge.from.index == neckIndex) {
                    chains.push_back({edge});
                }
            }
        } else {
            ends.clear();
            for (std::size_t c = lengthStart; c < previousEnd; ++c) {
                ends.emplace_back(chains[c].back().to.index, c);
            }
            std::sort(ends.begin(), ends.end());
            for (const Edge& edge : edges) {
                auto match = std::lower_bound(ends.begin(), ends.end(), std::make_pair(edge.from.index, std::size_t{0}));
                for (; match != ends.end() && match->first == edge.from.index; ++match) {
                    // New chains go straight to the end of the list; the
                    // prefix is copied before the list may grow.
                    std::vector<Edge> longer;
                    longer.reserve(k + 1);
                    longer.insert(longer.end(), chains[match->second].begin(), chains[match->second].end());
                    longer.push_back(edge);
                    chains.push_back(std::move(longer));
                }
            }
        }
        if (chains.size() == previousEnd) {
            break;
        }
        lengthStart = previousEnd;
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
        std::vector<std::pair<double, std::size_t>> order;
        // The hypotheses are not read again, so their lists are moved, not copied.
        for (HypothesisSkeleton& hypothesis : hypotheses) {
            sorted.push_back(sortedBestFirst(std::move(hypothesis.chains.at(g)), order));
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
