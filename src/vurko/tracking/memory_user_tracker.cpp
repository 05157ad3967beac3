#include "vurko/tracking/memory_user_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "hungarian/hungarian_algorithm.hpp"

namespace velk::vurko {

namespace {

constexpr JointType anchorTypes[] = {JOINT_TYPE_LEFT_ROOT, JOINT_TYPE_L_SHOULDER, JOINT_TYPE_R_SHOULDER,
                                     JOINT_TYPE_L_HIP, JOINT_TYPE_R_HIP};
constexpr int neck = 0;
constexpr int lShoulder = 1;
constexpr int rShoulder = 2;
constexpr int lHip = 3;
constexpr int rHip = 4;

// Shoulder width is about two thirds of the neck-to-hips length.
constexpr float torsoPerShoulderWidth = 1.5f;
// Bounds the normalised cost of people too small or too partial to measure.
constexpr float smallestTorso = 0.02f;
// A person moves less than one torso length from where they were predicted.
constexpr float torsoGate = 1.0f;

float length(float dx, float dy) { return std::sqrt(dx * dx + dy * dy); }

}  // namespace

MemoryUserTracker::MemoryUserTracker(int memoryFrames) : memory(memoryFrames) {
    if (memoryFrames < 0) {
        throw std::invalid_argument("tracker memory must not be negative, got " + std::to_string(memoryFrames));
    }
}

MemoryUserTracker::Track MemoryUserTracker::observe(const Skeleton& skeleton) {
    Track seen;
    for (int a = 0; a < anchorCount; ++a) {
        const auto it = skeleton.keypoints.find(anchorTypes[a]);
        if (it != skeleton.keypoints.end()) {
            seen.anchors[a] = {it->second.x, it->second.y};
            seen.present[a] = true;
        }
    }
    if (!seen.present[neck]) {
        throw std::out_of_range("a skeleton without a neck cannot be tracked");
    }
    const Point& n = seen.anchors[neck];
    if (seen.present[lHip] || seen.present[rHip]) {
        const int count = static_cast<int>(seen.present[lHip]) + static_cast<int>(seen.present[rHip]);
        const float hx =
            ((seen.present[lHip] ? seen.anchors[lHip].x : 0.0f) + (seen.present[rHip] ? seen.anchors[rHip].x : 0.0f)) /
            static_cast<float>(count);
        const float hy =
            ((seen.present[lHip] ? seen.anchors[lHip].y : 0.0f) + (seen.present[rHip] ? seen.anchors[rHip].y : 0.0f)) /
            static_cast<float>(count);
        seen.torso = length(hx - n.x, hy - n.y);
    } else if (seen.present[lShoulder] && seen.present[rShoulder]) {
        seen.torso = torsoPerShoulderWidth * length(seen.anchors[lShoulder].x - seen.anchors[rShoulder].x,
                                                    seen.anchors[lShoulder].y - seen.anchors[rShoulder].y);
    }
    return seen;
}

float MemoryUserTracker::matchDistance(const Track& track, const Track& seen) {
    // Everything the track holds moves with the neck's predicted displacement.
    const float steps = static_cast<float>(track.missed + 1);
    const float ox = track.moving ? track.velocity.x * steps : 0.0f;
    const float oy = track.moving ? track.velocity.y * steps : 0.0f;
    float sum = 0.0f;
    int shared = 0;
    for (int a = 0; a < anchorCount; ++a) {
        if (track.present[a] && seen.present[a]) {
            sum += length(seen.anchors[a].x - (track.anchors[a].x + ox), seen.anchors[a].y - (track.anchors[a].y + oy));
            ++shared;
        }
    }
    return sum / static_cast<float>(shared);  // the neck is always shared
}

void MemoryUserTracker::update(Track& track, const Track& seen) {
    const float steps = static_cast<float>(track.missed + 1);
    const Point measured = {(seen.anchors[neck].x - track.anchors[neck].x) / steps,
                            (seen.anchors[neck].y - track.anchors[neck].y) / steps};
    // Half the new measurement, half the history: steady under a pixel of jitter.
    track.velocity =
        track.moving ? Point{0.5f * (track.velocity.x + measured.x), 0.5f * (track.velocity.y + measured.y)} : measured;
    track.moving = true;
    std::copy(std::begin(seen.anchors), std::end(seen.anchors), std::begin(track.anchors));
    std::copy(std::begin(seen.present), std::end(seen.present), std::begin(track.present));
    if (seen.torso > 0.0f) {
        track.torso = seen.torso;
    }
    track.missed = 0;
}

void MemoryUserTracker::addSkeletons(const std::vector<Skeleton>& skeletons) {
    // Read every skeleton before changing anything, so that a throw leaves the tracker as it was.
    std::vector<Track> seen;
    seen.reserve(skeletons.size());
    for (const Skeleton& skeleton : skeletons) {
        seen.push_back(observe(skeleton));
    }
    currentSkeletons = skeletons;
    const std::size_t n = seen.size();
    const std::size_t p = tracks.size();

    // Rows are this frame's persons, columns the remembered ones. Costs are in
    // torso lengths, so that a step counts more for a smaller person. A pair
    // ruled out costs as much as leaving both unpaired, which is the dearest an
    // allowed pair can be: the solver then never takes a chain of poor pairs
    // over good pairs and one new person, and a ruled-out pair is dropped.
    std::vector<int> partner(n, -1);
    std::vector<std::vector<double>> cost(n, std::vector<double>(p, static_cast<double>(torsoGate)));
    std::vector<std::vector<bool>> allowed(n, std::vector<bool>(p, false));
    bool anyAllowed = false;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            const float distance = matchDistance(tracks[j], seen[i]);
            // Measured in the remembered person's own torso lengths; without
            // any torso to go by, the threshold alone decides.
            const float known = tracks[j].torso > 0.0f ? tracks[j].torso : seen[i].torso;
            const float torso = known > 0.0f ? std::max(known, smallestTorso) : matchThreshold;
            // Written so that NaN coordinates never pair either.
            if (distance <= matchThreshold && distance <= torsoGate * torso) {
                cost[i][j] = static_cast<double>(distance / torso);
                allowed[i][j] = true;
                anyAllowed = true;
            }
        }
    }
    if (anyAllowed) {
        HungarianAlgorithm().Solve(cost, partner);
    }

    std::vector<bool> trackSeen(p, false);
    for (std::size_t i = 0; i < n; ++i) {
        const int j = partner[i];
        if (j >= 0 && allowed[i][static_cast<std::size_t>(j)]) {
            Track& track = tracks[static_cast<std::size_t>(j)];
            update(track, seen[i]);
            trackSeen[static_cast<std::size_t>(j)] = true;
            currentSkeletons[i].id = track.id;
        } else {
            partner[i] = -1;
        }
    }

    std::vector<Track> kept;
    kept.reserve(p + n);
    for (std::size_t j = 0; j < p; ++j) {
        Track& track = tracks[j];
        if (!trackSeen[j] && ++track.missed > memory) {
            continue;
        }
        kept.push_back(track);
    }
    // New persons in list order, each with an id never given before.
    for (std::size_t i = 0; i < n; ++i) {
        if (partner[i] >= 0) continue;
        Track track = seen[i];
        track.id = nextId++;
        currentSkeletons[i].id = track.id;
        kept.push_back(track);
    }
    tracks.swap(kept);
}

std::vector<Skeleton> MemoryUserTracker::getSkeletons() const { return currentSkeletons; }

}  // namespace velk::vurko
