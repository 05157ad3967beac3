#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vurko/model/pose_types.hpp"

namespace tracker_test {

inline bool sameKeypoints(const velk::vurko::Skeleton& a, const velk::vurko::Skeleton& b) {
    if (a.keypoints.size() != b.keypoints.size()) return false;
    for (const auto& [type, k] : a.keypoints) {
        const auto it = b.keypoints.find(type);
        if (it == b.keypoints.end()) return false;
        const velk::vurko::Keypoint& o = it->second;
        if (k.x != o.x || k.y != o.y || k.score != o.score || k.point3d != o.point3d) return false;
    }
    return true;
}

// Feeds one frame to a tracker and returns the ids given, checking that the
// order and the keypoints of the skeletons are kept.
template <typename Tracker>
std::vector<std::int32_t> idsAfter(Tracker& tracker, const std::vector<velk::vurko::Skeleton>& input) {
    tracker.addSkeletons(input);
    const std::vector<velk::vurko::Skeleton> output = tracker.getSkeletons();
    std::vector<std::int32_t> ids;
    EXPECT_EQ(input.size(), output.size());
    for (std::size_t i = 0; i < output.size() && i < input.size(); ++i) {
        EXPECT_TRUE(sameKeypoints(input[i], output[i])) << "skeleton " << i << " changed or moved";
        ids.push_back(output[i].id);
    }
    return ids;
}

}  // namespace tracker_test
