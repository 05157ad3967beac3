#pragma once

#include <cstdint>
#include <vector>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// An opt-in alternative to HLLUserTracker with the same calls. It keeps a person
// it did not see for up to memoryFrames frames, predicting the neck at constant
// velocity; it compares the neck, shoulders and hips that both skeletons have;
// pairs farther apart than the match threshold are ruled out before the
// assignment is solved; and an id is never given out twice in one tracker's life.
class MemoryUserTracker {
public:
    // memoryFrames: how many frames in a row a person may be missing and still
    // keep the id (0: forget at the first miss). Throws std::invalid_argument when negative.
    explicit MemoryUserTracker(int memoryFrames);

    // Gives the skeletons ids. Throws std::out_of_range, changing nothing, when a
    // skeleton has no neck (JointType 5).
    void addSkeletons(const std::vector<Skeleton>& skeletons);
    // The skeletons of the latest addSkeletons call, in its order, with their ids.
    std::vector<Skeleton> getSkeletons() const;

    int memoryFrames() const { return memory; }

    // Mean joint distances (fractions of the frame) above this never pair;
    // neither do those above the person's torso length.
    static constexpr float matchThreshold = 0.1f;

private:
    struct Point {
        float x = 0.0f;
        float y = 0.0f;
    };
    // The joints compared between frames: the neck first, then shoulders and hips.
    static constexpr int anchorCount = 5;

    struct Track {
        std::int32_t id = 0;
        Point anchors[anchorCount];
        bool present[anchorCount] = {};
        Point velocity;       // neck displacement per frame
        bool moving = false;  // velocity holds a measurement
        float torso = 0.0f;   // last known torso size, 0 when never seen
        int missed = 0;       // frames since the person was last seen
    };

    static Track observe(const Skeleton& skeleton);
    static void update(Track& track, const Track& seen);
    // Mean distance of the shared anchors (fractions of the frame) to the track's prediction.
    static float matchDistance(const Track& track, const Track& seen);

    int memory;
    std::int32_t nextId = 1;
    std::vector<Track> tracks;
    std::vector<Skeleton> currentSkeletons;
};

}  // namespace velk::vurko
