#pragma once

#include <vector>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// Keeps each person's id from one frame to the next by matching neck positions
// with the previous frame's skeletons. It remembers exactly one frame.
class HLLUserTracker {
public:
    HLLUserTracker() = default;

    // Gives the skeletons ids and makes them the new previous frame. Throws
    // std::out_of_range for a skeleton without the neck (JointType 5).
    void addSkeletons(const std::vector<Skeleton>& skeletons);
    // The skeletons of the latest addSkeletons call, in its order, with their ids.
    std::vector<Skeleton> getSkeletons() const;

private:
    std::vector<Skeleton> previousSkeletons;
    std::vector<Skeleton> currentSkeletons;
};

}  // namespace velk::vurko
