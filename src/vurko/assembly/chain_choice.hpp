#pragma once

// The greedy conflict-free chain choice, written once for every chain
// representation: the public choose_top_chains on HyphotesisChain lists and
// the assembly block's allocation-free chain views both run this code.

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace velk::vurko::detail {

// The edge ids taken by chosen chains. Frame edge ids are small and dense,
// so a flag per id does; anything else falls back to a set.
class ClaimedIds {
public:
    template <typename Chain, typename Access>
    ClaimedIds(const std::vector<std::vector<Chain>>& lists, const Access& access) {
        bool any = false;
        for (const auto& list : lists) {
            for (const Chain& chain : list) {
                access.anyEdgeId(chain, [&](int id) {
                    lowest_ = any ? std::min(lowest_, id) : id;
                    highest_ = any ? std::max(highest_, id) : id;
                    any = true;
                    return false;
                });
            }
        }
        const long long span = static_cast<long long>(highest_) - lowest_ + 1;
        if (any && span <= kMaxFlags) {
            flags_.assign(static_cast<std::size_t>(span), 0);
        } else {
            useSet_ = any;
        }
    }

    bool empty() const { return count_ == 0; }

    void claim(int id) {
        ++count_;
        if (useSet_) {
            set_.insert(id);
        } else if (!flags_.empty()) {
            flags_[offset(id)] = 1;
        }
    }

    bool contains(int id) const { return useSet_ ? set_.count(id) != 0 : !flags_.empty() && flags_[offset(id)] != 0; }

private:
    std::size_t offset(int id) const { return static_cast<std::size_t>(static_cast<long long>(id) - lowest_); }

    static constexpr long long kMaxFlags = 1 << 22;
    int lowest_ = 0;
    int highest_ = 0;
    std::size_t count_ = 0;
    bool useSet_ = false;
    std::vector<char> flags_;
    std::unordered_set<int> set_;
};

// lists[k] holds person k's chains, best first. Returns for every list the
// position of its chosen chain, or -1. Access gives a chain's score
// (score(chain)) and visits its edge ids until the visitor returns true
// (anyEdgeId(chain, visitor), returning whether it did).
template <typename Chain, typename Access>
std::vector<long> chooseChainIndices(const std::vector<std::vector<Chain>>& lists, const Access& access) {
    constexpr long kDone = -1;
    std::vector<long> chosen(lists.size(), kDone);
    std::vector<long> cursor(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k) {
        cursor[k] = lists[k].empty() ? kDone : 0;
    }
    ClaimedIds claimed(lists, access);
    const auto isClaimed = [&claimed](int id) { return claimed.contains(id); };

    // Each pass settles one person: the best proposal over all persons wins.
    while (true) {
        const Chain* winner = nullptr;
        std::size_t winnerList = 0;
        for (std::size_t k = 0; k < lists.size(); ++k) {
            if (cursor[k] == kDone) {
                continue;
            }
            // Skip chains that share an edge with a chosen one; the cursor never moves back.
            if (!claimed.empty()) {
                const long size = static_cast<long>(lists[k].size());
                while (cursor[k] < size && access.anyEdgeId(lists[k][static_cast<std::size_t>(cursor[k])], isClaimed)) {
                    ++cursor[k];
                }
                if (cursor[k] == size) {
                    cursor[k] = kDone;
                    continue;
                }
            }
            const Chain& proposal = lists[k][static_cast<std::size_t>(cursor[k])];
            // Strictly better only: among equal top scores the lowest list index wins.
            if (winner == nullptr || access.score(proposal) > access.score(*winner)) {
                winner = &proposal;
                winnerList = k;
            }
        }
        // Only placeholders left: every person is settled.
        if (winner == nullptr) {
            return chosen;
        }
        chosen[winnerList] = cursor[winnerList];
        cursor[winnerList] = kDone;
        access.anyEdgeId(*winner, [&claimed](int id) {
            claimed.claim(id);
            return false;
        });
    }
}

}  // namespace velk::vurko::detail
