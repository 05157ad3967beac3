#include "vurko/tracking/memory_user_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "hungarian/hungarian_algorithm.hpp"
#include "vurko/tracking/match_threshold.hpp"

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

// The filter's noises, in torso lengths: how far a neck detection strays, how
// much a walker's speed changes per frame, and how fast a new person may go.
constexpr float measurementNoise = 0.05f;
constexpr float accelerationNoise = 0.05f;
constexpr float initialSpeed = 0.3f;
// A lost person's predicted speed fades per frame: people stop or turn.
constexpr float lostSpeedDecay = 0.8f;
// Squared distances beyond this many predicted variances are ruled out: the
// 99% point of the chi-squared law with two degrees of freedom.
constexpr float motionGate = 9.21f;
// Bhattacharyya distances of clothes colours: above the first, two skeletons
// are different people even where positions agree; a lost person is taken
// back only below the second.
constexpr float appearanceGate = 0.6f;
constexpr float reentryGate = 0.45f;
// Makes a person followed by position win over a lost one at the same cost.
constexpr float lostPenalty = 0.1f;
// How much one sighting moves a person's kept appearance.
constexpr float appearanceRate = 0.1f;
// A skeleton overlapping another by more than this share of its box is not
// learnt from nor ruled out by its colours; an unpaired one
// overlapping a paired one by more than duplicateOverlap is the same person twice.
constexpr float learnOverlap = 0.2f;
constexpr float duplicateOverlap = 0.5f;
// A pair ruled out costs as much as leaving both unpaired, the dearest an
// allowed pair can be: the solver then never takes a chain of poor pairs over
// good pairs and one new person, and a ruled-out pair is dropped.
constexpr double ruledOut = 1.0;

float length(float dx, float dy) { return std::sqrt(dx * dx + dy * dy); }

template <typename Box>
float area(const Box& low, const Box& high) {
    return std::max(0.0f, high.x - low.x) * std::max(0.0f, high.y - low.y);
}

// The share of a's box that b's box covers (0 for a box without area).
template <typename Box>
float coveredShare(const Box& aLow, const Box& aHigh, const Box& bLow, const Box& bHigh) {
    const float own = area(aLow, aHigh);
    if (!(own > 0.0f)) return 0.0f;
    const Box low = {std::max(aLow.x, bLow.x), std::max(aLow.y, bLow.y)};
    const Box high = {std::min(aHigh.x, bHigh.x), std::min(aHigh.y, bHigh.y)};
    return area(low, high) / own;
}

// Solves one pass: rows are skeletons, columns tracks, entries from cost.
template <typename Cost>
std::vector<int> solvePairs(const std::vector<std::size_t>& rows, const std::vector<std::size_t>& columns,
                            const Cost& cost) {
    std::vector<int> partner(rows.size(), -1);
    if (rows.empty() || columns.empty()) return partner;
    std::vector<std::vector<double>> matrix(rows.size(), std::vector<double>(columns.size(), ruledOut));
    std::vector<std::vector<bool>> allowed(rows.size(), std::vector<bool>(columns.size(), false));
    bool anyAllowed = false;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const float value = cost(rows[r], columns[c]);
            if (value >= 0.0f) {
                matrix[r][c] = static_cast<double>(value);
                allowed[r][c] = true;
                anyAllowed = true;
            }
        }
    }
    if (!anyAllowed) return partner;
    std::vector<int> assignment;
    HungarianAlgorithm().Solve(matrix, assignment);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int c = assignment[r];
        if (c >= 0 && allowed[r][static_cast<std::size_t>(c)]) {
            partner[r] = static_cast<int>(columns[static_cast<std::size_t>(c)]);
        }
    }
    return partner;
}

}  // namespace

MemoryUserTracker::MemoryUserTracker(int memoryFrames) : memory(memoryFrames) {
    if (memoryFrames < 0) {
        throw std::invalid_argument("tracker memory must not be negative, got " + std::to_string(memoryFrames));
    }
}

MemoryUserTracker::Observation MemoryUserTracker::observe(const Skeleton& skeleton) {
    Observation seen;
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
    float scoreSum = 0.0f;
    seen.low = n;
    seen.high = n;
    for (const auto& [type, keypoint] : skeleton.keypoints) {
        scoreSum += keypoint.score;
        seen.low = {std::min(seen.low.x, keypoint.x), std::min(seen.low.y, keypoint.y)};
        seen.high = {std::max(seen.high.x, keypoint.x), std::max(seen.high.y, keypoint.y)};
    }
    seen.confident = scoreSum >= confidentScore * static_cast<float>(skeleton.keypoints.size());
    return seen;
}

float MemoryUserTracker::scaleOf(const Track& track, const Observation& seen) {
    // Measured in the remembered person's own torso lengths; without any
    // torso to go by, in match thresholds.
    const float known = track.torso > 0.0f ? track.torso : seen.torso;
    return known > 0.0f ? std::max(known, smallestTorso) : matchThreshold;
}

MemoryUserTracker::Track MemoryUserTracker::startTrack(const Observation& seen) {
    Track track;
    std::copy(std::begin(seen.anchors), std::end(seen.anchors), std::begin(track.anchors));
    std::copy(std::begin(seen.present), std::end(seen.present), std::begin(track.present));
    track.torso = seen.torso;
    const float scale = scaleOf(track, seen);
    const float r = measurementNoise * scale;
    const float v = initialSpeed * scale;
    track.x = {seen.anchors[neck].x, 0.0f, r * r, 0.0f, v * v};
    track.y = {seen.anchors[neck].y, 0.0f, r * r, 0.0f, v * v};
    track.appearance = seen.appearance;
    return track;
}

void MemoryUserTracker::predict(Track& track) const {
    const float scale = scaleOf(track, Observation());
    const float a = accelerationNoise * scale;
    const float q = a * a;
    const float decay = isLost(track) ? lostSpeedDecay : 1.0f;
    for (Axis* axis : {&track.x, &track.y}) {
        axis->position += axis->velocity;
        axis->velocity *= decay;
        const float pp = axis->pp + 2.0f * axis->pv + axis->vv + 0.25f * q;
        const float pv = decay * (axis->pv + axis->vv) + 0.5f * q;
        const float vv = decay * decay * axis->vv + q;
        axis->pp = pp;
        axis->pv = pv;
        axis->vv = vv;
    }
}

void MemoryUserTracker::correct(Track& track, const Observation& seen, bool learnAppearance) {
    const float scale = scaleOf(track, seen);
    const float r = measurementNoise * scale;
    const float measured[2] = {seen.anchors[neck].x, seen.anchors[neck].y};
    Axis* axes[2] = {&track.x, &track.y};
    for (int i = 0; i < 2; ++i) {
        Axis& axis = *axes[i];
        const float s = axis.pp + r * r;
        const float kp = axis.pp / s;
        const float kv = axis.pv / s;
        const float residual = measured[i] - axis.position;
        axis.position += kp * residual;
        axis.velocity += kv * residual;
        const float pp = (1.0f - kp) * axis.pp;
        const float pv = (1.0f - kp) * axis.pv;
        const float vv = axis.vv - kv * axis.pv;
        axis.pp = pp;
        axis.pv = pv;
        axis.vv = vv;
    }
    std::copy(std::begin(seen.anchors), std::end(seen.anchors), std::begin(track.anchors));
    std::copy(std::begin(seen.present), std::end(seen.present), std::begin(track.present));
    if (seen.torso > 0.0f) {
        track.torso = seen.torso;
    }
    if (learnAppearance) {
        blendAppearance(track.appearance, seen.appearance, appearanceRate);
    }
    track.missed = 0;
    ++track.hits;
}

float MemoryUserTracker::pairCost(const Track& track, const Observation& seen) const {
    const float appearance = appearanceDistance(track.appearance, seen.appearance);
    const bool lost = isLost(track);
    if (lost && !(appearance >= 0.0f && appearance <= reentryGate)) return -1.0f;
    // Colours of a weak skeleton, or of one overlapping another, may be the
    // background's or the other person's: they never rule a pair out.
    if (appearance > appearanceGate && seen.clear && seen.confident) return -1.0f;

    // Everything the track holds moves with the neck's predicted displacement.
    const float ox = track.x.position - track.anchors[neck].x;
    const float oy = track.y.position - track.anchors[neck].y;
    float sum = 0.0f;
    int shared = 0;
    for (int a = 0; a < anchorCount; ++a) {
        if (track.present[a] && seen.present[a]) {
            sum += length(seen.anchors[a].x - (track.anchors[a].x + ox), seen.anchors[a].y - (track.anchors[a].y + oy));
            ++shared;
        }
    }
    const float distance = sum / static_cast<float>(shared);  // the neck is always shared
    const float scale = scaleOf(track, seen);
    const float r = measurementNoise * scale;
    const float variance = 0.5f * (track.x.pp + track.y.pp) + r * r;
    // The gate tests what the filter predicts, the neck; the other anchors
    // also move with the pose (a half-hidden person's joints stray), so they
    // weigh in the cost only. Written so that NaN coordinates never pair either.
    const float neckMiss = length(seen.anchors[neck].x - track.x.position, seen.anchors[neck].y - track.y.position);
    if (!(neckMiss * neckMiss <= motionGate * variance) || !(distance >= 0.0f)) return -1.0f;
    // The gate alone is uncertain about who is nearer: a person long unseen
    // would otherwise draw everybody near them. The cost is in torso lengths.
    const float motion = std::min(1.0f, distance / scale);
    float cost = appearance >= 0.0f ? std::min(1.0f, 0.5f * (motion + appearance / appearanceGate)) : motion;
    if (lost) cost = std::min(1.0f, cost + lostPenalty);
    return cost;
}

int MemoryUserTracker::returningFrom(const Track& track, const std::vector<bool>& trackSeen,
                                     const std::vector<bool>& taken) const {
    int best = -1;
    float bestMiss = motionGate;
    for (std::size_t j = 0; j < trackSeen.size(); ++j) {
        const Track& other = tracks[j];
        // Only a confirmed person unseen since before this track began can be the one it follows now.
        if (other.id == 0 || trackSeen[j] || taken[j] || other.missed <= track.age) continue;
        // The pairing gate turned the first sighting down, so the colours must agree too;
        // as closely as for any lost person's return once the memory is over.
        const float appearance = appearanceDistance(other.appearance, track.appearance);
        if (!(appearance >= 0.0f && appearance <= (isLost(other) ? reentryGate : appearanceGate))) continue;
        // Where the person was heading, with the uncertainty grown over the frames unseen.
        const float scale = scaleOf(other, Observation());
        const float r = measurementNoise * scale;
        const float variance = 0.5f * (other.x.pp + other.y.pp + track.x.pp + track.y.pp) + r * r;
        const float dx = track.x.position - other.x.position;
        const float dy = track.y.position - other.y.position;
        const float miss = (dx * dx + dy * dy) / variance;
        if (miss <= bestMiss) {
            bestMiss = miss;
            best = static_cast<int>(j);
        }
    }
    return best;
}

void MemoryUserTracker::addSkeletons(const std::vector<Skeleton>& skeletons) { addSkeletons(skeletons, cv::Mat()); }

void MemoryUserTracker::addSkeletons(const std::vector<Skeleton>& skeletons, const cv::Mat& frame) {
    // Read every skeleton before changing anything, so that a throw leaves the tracker as it was.
    std::vector<Observation> seen;
    seen.reserve(skeletons.size());
    for (const Skeleton& skeleton : skeletons) {
        seen.push_back(observe(skeleton));
        seen.back().appearance = describeAppearance(frame, skeleton);
    }
    currentSkeletons = skeletons;
    const std::size_t n = seen.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n && seen[i].clear; ++k) {
            seen[i].clear =
                k == i || coveredShare(seen[i].low, seen[i].high, seen[k].low, seen[k].high) <= learnOverlap;
        }
    }
    const std::size_t p = tracks.size();
    for (Track& track : tracks) {
        predict(track);
    }

    // First the confident skeletons with every track, then the weak ones with
    // the tracks still followed by position and left over.
    std::vector<std::size_t> confident;
    std::vector<std::size_t> weak;
    for (std::size_t i = 0; i < n; ++i) {
        (seen[i].confident ? confident : weak).push_back(i);
    }
    std::vector<std::size_t> columns(p);
    for (std::size_t j = 0; j < p; ++j) columns[j] = j;
    const auto cost = [&](std::size_t i, std::size_t j) { return pairCost(tracks[j], seen[i]); };
    std::vector<int> partner(n, -1);
    std::vector<bool> trackSeen(p, false);
    const std::vector<int> first = solvePairs(confident, columns, cost);
    for (std::size_t r = 0; r < confident.size(); ++r) {
        partner[confident[r]] = first[r];
        if (first[r] >= 0) trackSeen[static_cast<std::size_t>(first[r])] = true;
    }
    columns.clear();
    for (std::size_t j = 0; j < p; ++j) {
        if (!trackSeen[j] && !isLost(tracks[j])) columns.push_back(j);
    }
    const std::vector<int> second = solvePairs(weak, columns, cost);
    for (std::size_t r = 0; r < weak.size(); ++r) {
        partner[weak[r]] = second[r];
        if (second[r] >= 0) trackSeen[static_cast<std::size_t>(second[r])] = true;
    }

    std::vector<bool> taken(p, false);  // a person whose id a returning track took back
    for (std::size_t i = 0; i < n; ++i) {
        if (partner[i] < 0) continue;
        // Colours are learnt only from a confident person standing clear of the others.
        Track& track = tracks[static_cast<std::size_t>(partner[i])];
        correct(track, seen[i], seen[i].confident && seen[i].clear);
        if (track.id == 0 && track.hits >= confirmHits) {
            const int before = returningFrom(track, trackSeen, taken);
            if (before >= 0) {
                // The same person back after a gap: their id, and the colours learnt over their longer past.
                const auto b = static_cast<std::size_t>(before);
                track.id = tracks[b].id;
                Appearance kept = tracks[b].appearance;
                blendAppearance(kept, track.appearance, appearanceRate);
                track.appearance = kept;
                taken[b] = true;
            } else {
                track.id = nextId++;
            }
        }
        currentSkeletons[i].id = track.id;
    }

    std::vector<Track> kept;
    kept.reserve(p + n);
    // Wide: a memory near the int range would overflow and forget everyone at once.
    const long long forgetAfter = static_cast<long long>(memory) * (1 + lostFramesPerMemory);
    for (std::size_t j = 0; j < p; ++j) {
        Track& track = tracks[j];
        ++track.age;
        if (!trackSeen[j]) ++track.missed;
        const bool tentative = track.id == 0;
        if (taken[j]) continue;
        if (tentative ? track.hits + (confirmWindow - 1 - track.age) < confirmHits : track.missed > forgetAfter) {
            continue;
        }
        kept.push_back(track);
    }
    // Unpaired skeletons in list order. One that repeats a paired skeleton,
    // or a weak one on a person still followed, starts nobody.
    for (std::size_t i = 0; i < n; ++i) {
        currentSkeletons[i].id = partner[i] >= 0 ? currentSkeletons[i].id : 0;
        if (partner[i] >= 0) continue;
        bool repeats = false;
        for (std::size_t k = 0; k < n && !repeats; ++k) {
            if (partner[k] < 0) continue;
            const float covered = coveredShare(seen[i].low, seen[i].high, seen[k].low, seen[k].high);
            const Point& nk = seen[i].anchors[neck];
            const bool neckInside =
                nk.x >= seen[k].low.x && nk.x <= seen[k].high.x && nk.y >= seen[k].low.y && nk.y <= seen[k].high.y;
            repeats = neckInside && (covered > duplicateOverlap || !seen[i].confident);
        }
        for (std::size_t j = 0; j < p && !repeats && !seen[i].confident; ++j) {
            repeats = !trackSeen[j] && tracks[j].id != 0 && !isLost(tracks[j]) && tracks[j].missed <= memory &&
                      pairCost(tracks[j], seen[i]) >= 0.0f;
        }
        if (repeats) continue;
        Track track = startTrack(seen[i]);
        if (!started) {
            // Nobody before could be doubled or flicker: the first people count at once.
            track.id = nextId++;
        }
        currentSkeletons[i].id = track.id;
        kept.push_back(track);
    }
    started = started || !kept.empty();
    tracks.swap(kept);
}

std::vector<Skeleton> MemoryUserTracker::getSkeletons() const { return currentSkeletons; }

}  // namespace velk::vurko
