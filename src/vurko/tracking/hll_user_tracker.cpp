/*
 * Carries person ids from one frame to the next by pairing necks. addSkeletons builds a distance
 * table against the previous frame, lets the Hungarian algorithm find the cheapest pairing, and
 * keeps an id only when the pair is close enough. Memory reaches back a single frame, so frames
 * must be passed in order, and getSkeletons returns the result of the latest call.
 */
#include "vurko/tracking/hll_user_tracker.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>

#include "hungarian/hungarian_algorithm.hpp"
#include "vurko/tracking/match_threshold.hpp"

namespace velk::vurko {

namespace {

// Neck distance, rounded to float precision like the keypoints it comes from.
double neckDistance(const Skeleton& current, const Skeleton& previous) {
    // Both skeletons need this joint; at() throws std::out_of_range otherwise. Coordinates are
    // fractions of the frame, and so is the distance.
    const Keypoint& a = current.keypoints.at(JOINT_TYPE_LEFT_ROOT);
    const Keypoint& b = previous.keypoints.at(JOINT_TYPE_LEFT_ROOT);
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    const double squared = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
    return static_cast<double>(static_cast<float>(std::sqrt(squared)));
}

}  // namespace

void HLLUserTracker::addSkeletons(const std::vector<Skeleton>& skeletons) {
    currentSkeletons = skeletons;
    const std::size_t n = currentSkeletons.size();
    const std::size_t p = previousSkeletons.size();

    // With nobody to match, ids start at 1. An empty frame takes neither branch and clears the
    // memory below, so numbering restarts after it.
    if (n != 0 && p == 0) {
        for (std::size_t i = 0; i < n; ++i) currentSkeletons[i].id = static_cast<std::int32_t>(i + 1);
    } else if (n != 0) {
        // Rows are this frame's persons, columns the previous frame's.
        std::vector<std::vector<double>> cost(n, std::vector<double>(p));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < p; ++j) cost[i][j] = neckDistance(currentSkeletons[i], previousSkeletons[j]);
        }
        std::vector<int> partner;
        HungarianAlgorithm().Solve(cost, partner);

        std::set<std::int32_t> usedIds;
        std::vector<bool> matched(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            // A negative partner marks a person without a column, as happens when there are more
            // people than before.
            if (partner[i] < 0) continue;
            const auto j = static_cast<std::size_t>(partner[i]);
            // The solver pairs people however far apart they are, so a distant pair is dropped
            // here and the person counts as new.
            if (cost[i][j] <= static_cast<double>(matchThreshold)) {
                matched[i] = true;
                currentSkeletons[i].id = previousSkeletons[j].id;
                usedIds.insert(currentSkeletons[i].id);
            }
        }

        // Everyone else gets the smallest ids not held by a matched person, in list order.
        std::int32_t candidate = 1;
        // Runs after all matches are known, so a newcomer early in the list can't take an id that
        // a later person keeps. If only id 2 was kept, two newcomers get 1 and 3.
        for (std::size_t i = 0; i < n; ++i) {
            if (matched[i]) continue;
            while (usedIds.count(candidate) != 0) ++candidate;
            currentSkeletons[i].id = candidate;
            usedIds.insert(candidate);
        }
    }

    // Stored after the ids are assigned, because the next call reads them from here.
    previousSkeletons = currentSkeletons;
}

std::vector<Skeleton> HLLUserTracker::getSkeletons() const { return currentSkeletons; }

}  // namespace velk::vurko
