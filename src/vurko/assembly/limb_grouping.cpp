#include "vurko/assembly/limb_grouping.hpp"

#include <algorithm>
#include <utility>

#include "vurko/assembly/chain_choice.hpp"
#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {

namespace {

// A chain as a run of edge pointers in a pool shared by one person's chains
// of one type. Crowded frames build hundreds of thousands of chains; views
// keep that to a few flat vectors, and only chosen chains become edge lists.
using EdgePool = std::vector<const Edge*>;

struct ChainView {
    const EdgePool* pool;
    std::size_t offset;
    std::size_t length;
    double score;

    const Edge& edge(std::size_t j) const { return *(*pool)[offset + j]; }
};

// Every chain of one to all of the group's limbs from neck candidate
// neckIndex, linked through candidate indices: shorter chains first, and
// within one length edge by edge, each edge extending the chains in order.
void enumerateChainViews(const std::vector<std::vector<Edge>>& limbEdges, const std::vector<int>& group, int neckIndex,
                         EdgePool& pool, std::vector<ChainView>& views,
                         std::vector<std::pair<int, std::size_t>>& ends) {
    pool.clear();
    views.clear();
    // Chains of exactly k edges are the last block of views, from lengthStart on.
    std::size_t lengthStart = 0;
    for (std::size_t k = 0; k < group.size(); ++k) {
        const std::vector<Edge>& edges = limbEdges.at(static_cast<std::size_t>(group[k]));
        if (edges.empty()) {
            break;
        }
        const std::size_t previousEnd = views.size();
        if (k == 0) {
            for (const Edge& edge : edges) {
                if (edge.from.index == neckIndex) {
                    views.push_back({&pool, pool.size(), 1, 0.0});
                    pool.push_back(&edge);
                }
            }
        } else {
            // The block's chains by end candidate, so that an edge finds the
            // chains it extends without a scan; equal ends stay in chain order.
            ends.clear();
            for (std::size_t c = lengthStart; c < previousEnd; ++c) {
                ends.emplace_back(views[c].edge(views[c].length - 1).to.index, c);
            }
            std::sort(ends.begin(), ends.end());
            for (const Edge& edge : edges) {
                auto match =
                    std::lower_bound(ends.begin(), ends.end(), std::make_pair(edge.from.index, std::size_t{0}));
                for (; match != ends.end() && match->first == edge.from.index; ++match) {
                    const std::size_t prefix = views[match->second].offset;
                    const std::size_t offset = pool.size();
                    for (std::size_t j = 0; j < k; ++j) {
                        const Edge* previous = pool[prefix + j];
                        pool.push_back(previous);
                    }
                    pool.push_back(&edge);
                    views.push_back({&pool, offset, k + 1, 0.0});
                }
            }
        }
        if (views.size() == previousEnd) {
            break;
        }
        lengthStart = previousEnd;
    }
}

// The score a HyphotesisChain of these edges and this type gets, computed the
// same way: summed in order, over the type's full length.
void scoreViews(std::vector<ChainView>& views, int chainType) {
    const double fullLength = static_cast<double>(chainTypeLengths().at(static_cast<std::size_t>(chainType)));
    for (ChainView& view : views) {
        double sum = 0.0;
        for (std::size_t j = 0; j < view.length; ++j) {
            sum += view.edge(j).score;
        }
        view.score = sum / fullLength;
    }
}

struct ViewAccess {
    double score(const ChainView& view) const { return view.score; }
    template <typename Visit>
    bool anyEdgeId(const ChainView& view, const Visit& visit) const {
        for (std::size_t j = 0; j < view.length; ++j) {
            if (visit(view.edge(j).id)) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

std::vector<std::vector<Edge>> enumerateChains(const std::vector<std::vector<Edge>>& limbEdges,
                                               const std::vector<int>& group, int neckIndex) {
    EdgePool pool;
    std::vector<ChainView> views;
    std::vector<std::pair<int, std::size_t>> ends;
    enumerateChainViews(limbEdges, group, neckIndex, pool, views, ends);
    std::vector<std::vector<Edge>> paths;
    paths.reserve(views.size());
    for (const ChainView& view : views) {
        paths.emplace_back();
        for (std::size_t j = 0; j < view.length; ++j) {
            paths.back().push_back(view.edge(j));
        }
    }
    return paths;
}

std::vector<std::vector<Edge>> groupLimbsIntoPersons(const std::vector<std::vector<Edge>>& limbEdges,
                                                     const std::vector<std::vector<int>>& chainGroups, int neckCount) {
    const std::size_t persons = static_cast<std::size_t>(std::max(neckCount, 0));
    std::vector<std::vector<Edge>> personEdges(persons);
    if (persons == 0) {
        return personEdges;
    }
    // Enumeration has no side effects, so each chain type is enumerated right
    // before its choice; the buffers serve every type in turn.
    std::vector<EdgePool> pools(persons);
    std::vector<std::vector<ChainView>> lists(persons);
    std::vector<std::pair<int, std::size_t>> ends;
    for (std::size_t g = 0; g < chainGroups.size(); ++g) {
        for (std::size_t n = 0; n < persons; ++n) {
            enumerateChainViews(limbEdges, chainGroups[g], static_cast<int>(n), pools[n], lists[n], ends);
            scoreViews(lists[n], static_cast<int>(g));
            // Best first by score; equal scores keep build order (shorter chains first).
            std::stable_sort(lists[n].begin(), lists[n].end(),
                             [](const ChainView& a, const ChainView& b) { return a.score > b.score; });
        }
        const std::vector<long> chosen = detail::chooseChainIndices(lists, ViewAccess());
        for (std::size_t n = 0; n < persons; ++n) {
            if (chosen[n] < 0) {
                continue;
            }
            const ChainView& view = lists[n][static_cast<std::size_t>(chosen[n])];
            for (std::size_t j = 0; j < view.length; ++j) {
                personEdges[n].push_back(view.edge(j));
            }
        }
    }
    return personEdges;
}

}  // namespace velk::vurko
