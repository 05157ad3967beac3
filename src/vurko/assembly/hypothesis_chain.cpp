/*
 * Scores a run of edges as the sum of their scores divided by the full edge count of the chain
 * type, so a chain that stops early ranks as if its absent edges scored 0. The constructor from
 * edges and calcScores share one helper and therefore agree.
 */
#include "vurko/assembly/hypothesis_chain.hpp"

#include <utility>

#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {

namespace {

std::vector<int> fullLengths() { return chainTypeLengths(); }

constexpr double kPlaceholderScore = -100000.0;

double meanOverFullLength(const std::vector<Edge>& edges, const std::vector<int>& edgesPerType, int chainType) {
    double sum = 0.0;
    for (const Edge& edge : edges) {
        sum += edge.score;
    }
    // For a full length of 4, two edges of 0.8 give 1.6 / 4 = 0.4.
    return sum / static_cast<double>(edgesPerType.at(static_cast<std::size_t>(chainType)));
}

}  // namespace

HyphotesisChain::HyphotesisChain()
    : isEmpty(true), score(kPlaceholderScore), chainType(0), edgesPerType(fullLengths()) {}

HyphotesisChain::HyphotesisChain(std::vector<Edge> edges, int chainType)
    : isEmpty(false), score(0.0), chainType(chainType), edgesPerType(fullLengths()), edges(std::move(edges)) {
    // What calcScores(copy of edges) would give, without the copy.
    score = meanOverFullLength(this->edges, edgesPerType, chainType);
}

void HyphotesisChain::calcScores(std::vector<Edge> edges) {
    // Only score changes; the stored edges and isEmpty stay as they were.
    score = meanOverFullLength(edges, edgesPerType, chainType);
}

std::vector<Edge> HyphotesisChain::getEdges() { return edges; }

}  // namespace velk::vurko
