#pragma once

#include <cstdint>
#include <vector>

#include "vurko/model/pose_types.hpp"
#include "vurko/tracking/appearance.hpp"

namespace cv {
class Mat;
}

namespace velk::vurko {

// An opt-in alternative to HLLUserTracker with the same calls. Each person is a
// track with a constant-velocity Kalman filter on the neck, whose gate widens
// while the person is unseen, and, when frames are given, a running average of
// the colours of the torso and upper legs. Confident skeletons are paired
// first, weak ones only with the tracks left over. A new person is tentative
// (id 0) until seen in confirmHits of confirmWindow frames; a person unseen
// for longer than the memory is lost, and is found again only by appearance
// for lostFramesPerMemory times as long. A new person who, when confirmed,
// stands where an unseen person's motion predicts them (and, for a lost one,
// wears their colours) is that person back and takes their id again. An id is
// never given out to two people in one tracker's life.
class MemoryUserTracker {
public:
    // memoryFrames: how many frames in a row a person may be missing and still
    // be followed by position (0: forget at the first miss). Throws
    // std::invalid_argument when negative.
    explicit MemoryUserTracker(int memoryFrames);

    // Gives the skeletons ids, by position alone. Throws std::out_of_range,
    // changing nothing, when a skeleton has no neck (JointType 5).
    void addSkeletons(const std::vector<Skeleton>& skeletons);
    // The same, also comparing appearance in frame, the 8-bit BGR picture the
    // skeletons were found in (an empty frame: position alone).
    void addSkeletons(const std::vector<Skeleton>& skeletons, const cv::Mat& frame);
    // The skeletons of the latest addSkeletons call, in its order, with their
    // ids; 0 for a person not (yet) confirmed.
    std::vector<Skeleton> getSkeletons() const;

    int memoryFrames() const { return memory; }

    // A new person gets an id once seen in this many of their first confirmWindow frames.
    static constexpr int confirmHits = 2;
    static constexpr int confirmWindow = 3;
    // A lost person is remembered this many times the memory.
    static constexpr int lostFramesPerMemory = 6;
    // Skeletons whose mean joint score is below this are weak.
    static constexpr float confidentScore = 0.45f;

private:
    struct Point {
        float x = 0.0f;
        float y = 0.0f;
    };
    // The joints compared between frames: the neck first, then shoulders and hips.
    static constexpr int anchorCount = 5;

    // One axis of the neck's constant-velocity filter: position and velocity
    // in frame fractions, and their covariance.
    struct Axis {
        float position = 0.0f;
        float velocity = 0.0f;
        float pp = 0.0f;
        float pv = 0.0f;
        float vv = 0.0f;
    };

    struct Observation {
        Point anchors[anchorCount];
        bool present[anchorCount] = {};
        float torso = 0.0f;  // 0 when nothing shows it
        bool confident = false;
        bool clear = true;  // no other skeleton covers much of its box
        Point low;          // the keypoints' box
        Point high;
        Appearance appearance;
    };

    struct Track {
        std::int32_t id = 0;  // 0 while tentative
        Point anchors[anchorCount];
        bool present[anchorCount] = {};
        Axis x;
        Axis y;
        float torso = 0.0f;  // last known torso size, 0 when never seen
        int missed = 0;      // frames since the person was last seen
        int age = 0;         // frames since the track began
        int hits = 1;        // frames the person was seen in
        Appearance appearance;
    };

    static Observation observe(const Skeleton& skeleton);
    static Track startTrack(const Observation& seen);
    static float scaleOf(const Track& track, const Observation& seen);
    // Kalman prediction of one frame ahead; lost tracks slow down.
    void predict(Track& track) const;
    static void correct(Track& track, const Observation& seen, bool learnAppearance);
    // The pairing cost in [0, 1], or a negative value for a pair ruled out.
    float pairCost(const Track& track, const Observation& seen) const;
    bool isLost(const Track& track) const { return track.missed > memory; }
    // The confirmed, unseen person a tentative track most likely is, by where
    // their motion predicts them and their colours; -1 for nobody.
    int returningFrom(const Track& track, const std::vector<bool>& trackSeen, const std::vector<bool>& taken) const;

    int memory;
    std::int32_t nextId = 1;
    bool started = false;
    std::vector<Track> tracks;
    std::vector<Skeleton> currentSkeletons;
};

}  // namespace velk::vurko
