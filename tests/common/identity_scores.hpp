#pragma once

// Scores a tracker's ids against hand-made identity labels: IDF1 (the share of
// person-frames whose id agrees with the id that best matches that person over
// the whole clip), id switches and fragmentations as multi-object tracking
// benchmarks count them, and the number of distinct ids given out.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hungarian/hungarian_algorithm.hpp"
#include "vurko/model/pose_types.hpp"

namespace pose_test {

// A labelled person's box in one frame, in pixels.
struct LabelledBox {
    int person = 0;  // index into the clip's people
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

struct IdentityScores {
    double idf1 = 0.0;  // 0 to 1
    int idSwitches = 0;
    int fragmentations = 0;
    int distinctIds = 0;  // ids above 0 given out
    int people = 0;       // labelled people
};

namespace identity_detail {

// The share of a skeleton's keypoints inside the box (enlarged by a tenth of
// its size on each side, as hand-drawn boxes are loose), for a frame of
// width x height pixels.
inline double shareInside(const velk::vurko::Skeleton& skeleton, const LabelledBox& box, int width, int height) {
    if (skeleton.keypoints.empty()) return 0.0;
    const float marginX = 0.1f * (box.right - box.left);
    const float marginY = 0.1f * (box.bottom - box.top);
    int inside = 0;
    for (const auto& entry : skeleton.keypoints) {
        const float x = entry.second.x * static_cast<float>(width);
        const float y = entry.second.y * static_cast<float>(height);
        inside +=
            x >= box.left - marginX && x <= box.right + marginX && y >= box.top - marginY && y <= box.bottom + marginY;
    }
    return static_cast<double>(inside) / static_cast<double>(skeleton.keypoints.size());
}

// A skeleton stands for a person when at least half its keypoints lie in the box.
constexpr double kLeastShare = 0.5;

}  // namespace identity_detail

// labels[f] and tracked[f] are frame f's boxes and tracked skeletons; a
// skeleton with id 0 (not identified) counts as no output.
inline IdentityScores scoreIdentities(const std::vector<std::vector<LabelledBox>>& labels,
                                      const std::vector<std::vector<velk::vurko::Skeleton>>& tracked, int width,
                                      int height) {
    using identity_detail::shareInside;
    IdentityScores scores;
    std::map<int, int> idColumn;  // tracker id -> column
    std::set<int> people;
    long labelledFrames = 0;
    long outputFrames = 0;
    std::map<std::pair<int, int>, long> together;  // (person, id) -> frames matched
    std::map<int, int> lastId;                     // person -> id last matched
    std::map<int, bool> wasTracked;                // person -> matched in their previous labelled frame
    const std::size_t frames = std::min(labels.size(), tracked.size());
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<const velk::vurko::Skeleton*> output;
        for (const auto& skeleton : tracked[f]) {
            if (skeleton.id > 0) {
                output.push_back(&skeleton);
                idColumn.emplace(skeleton.id, static_cast<int>(idColumn.size()));
            }
        }
        outputFrames += static_cast<long>(output.size());
        labelledFrames += static_cast<long>(labels[f].size());
        for (const LabelledBox& box : labels[f]) people.insert(box.person);

        // Each frame's pairing: most keypoints inside first.
        std::vector<int> partner(labels[f].size(), -1);
        if (!labels[f].empty() && !output.empty()) {
            std::vector<std::vector<double>> cost(labels[f].size(), std::vector<double>(output.size(), 1.0));
            for (std::size_t g = 0; g < labels[f].size(); ++g) {
                for (std::size_t t = 0; t < output.size(); ++t) {
                    const double share = shareInside(*output[t], labels[f][g], width, height);
                    if (share >= identity_detail::kLeastShare) cost[g][t] = 1.0 - share;
                }
            }
            std::vector<int> assignment;
            HungarianAlgorithm().Solve(cost, assignment);
            for (std::size_t g = 0; g < labels[f].size(); ++g) {
                const int t = assignment[g];
                if (t >= 0 && cost[g][static_cast<std::size_t>(t)] <= 1.0 - identity_detail::kLeastShare) {
                    partner[g] = t;
                }
            }
        }
        for (std::size_t g = 0; g < labels[f].size(); ++g) {
            const int person = labels[f][g].person;
            const bool matched = partner[g] >= 0;
            if (matched) {
                const int id = output[static_cast<std::size_t>(partner[g])]->id;
                ++together[{person, id}];
                const auto last = lastId.find(person);
                if (last != lastId.end() && last->second != id) ++scores.idSwitches;
                if (last != lastId.end() && !wasTracked[person]) ++scores.fragmentations;
                lastId[person] = id;
            }
            wasTracked[person] = matched;
        }
    }

    // The best one-to-one pairing of people with ids over the whole clip.
    long agreeing = 0;
    if (!people.empty() && !idColumn.empty()) {
        std::map<int, int> personRow;
        for (int person : people) personRow.emplace(person, static_cast<int>(personRow.size()));
        long most = 0;
        for (const auto& entry : together) most = std::max(most, entry.second);
        // The solver minimises, so frames together count down from the most.
        std::vector<std::vector<double>> cost(personRow.size(),
                                              std::vector<double>(idColumn.size(), static_cast<double>(most)));
        for (const auto& [pair, count] : together) {
            cost[static_cast<std::size_t>(personRow[pair.first])][static_cast<std::size_t>(idColumn[pair.second])] =
                static_cast<double>(most - count);
        }
        std::vector<int> assignment;
        HungarianAlgorithm().Solve(cost, assignment);
        for (std::size_t row = 0; row < assignment.size(); ++row) {
            if (assignment[row] >= 0) {
                agreeing += most - static_cast<long>(cost[row][static_cast<std::size_t>(assignment[row])]);
            }
        }
    }
    const long total = labelledFrames + outputFrames;
    scores.idf1 = total == 0 ? 1.0 : 2.0 * static_cast<double>(agreeing) / static_cast<double>(total);
    scores.distinctIds = static_cast<int>(idColumn.size());
    scores.people = static_cast<int>(people.size());
    return scores;
}

}  // namespace pose_test
