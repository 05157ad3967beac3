// The memory tracker's cost with appearance at a large frame, and both
// trackers' identity scores on the labelled shared clips.

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "tracking_clips.hpp"
#include "vurko/tracking/appearance.hpp"
#include "vurko/tracking/memory_user_tracker.hpp"

namespace {

using velk::vurko::Skeleton;

// Ten full-body people in a row across a 1920x1080 frame of random colours,
// each swaying a little from frame to frame.
struct Crowd {
    // One image serves all 32 frames, so what a descriptor samples changes only with the sway of
    // the joints.
    cv::Mat frame;
    // Indexed by frame, then by person, with the people in the same left-to-right order in each
    // frame.
    std::vector<std::vector<Skeleton>> frames;
};

// Built on the first call and then shared by both crowd benchmarks; the reference stays valid
// until the program exits.
const Crowd& crowd() {
    static const Crowd result = [] {
        using namespace velk::vurko;
        Crowd c;
        c.frame = cv::Mat(1080, 1920, CV_8UC3);
        cv::randu(c.frame, cv::Scalar::all(0), cv::Scalar::all(256));
        // The fixed seed gives the same sway on each run, so timings and counters can be compared
        // between runs.
        std::mt19937 random(24);
        std::uniform_real_distribution<float> sway(-0.003f, 0.003f);
        for (int f = 0; f < 32; ++f) {
            std::vector<Skeleton> people;
            for (int p = 0; p < 10; ++p) {
                // Positions are fractions of the frame. Centres run from 0.05 for person 0 to
                // 0.905 for person 9, about 182 pixels apart. With shoulders at 0.025 either side
                // and 0.003 of sway, neighbours never overlap and nobody leaves the frame.
                const float x = 0.05f + 0.095f * static_cast<float>(p) + sway(random);
                const float y = 0.25f + sway(random);
                Skeleton s;
                // Offsets are measured from the point between the shoulders, where both roots sit.
                // With y near 0.25, the head lands near 0.17 and the knees near 0.75.
                const std::pair<JointType, cv::Point2f> joints[] = {
                    {JOINT_TYPE_HEAD, {0.0f, -0.08f}},        {JOINT_TYPE_LEFT_ROOT, {0.0f, 0.0f}},
                    {JOINT_TYPE_RIGHT_ROOT, {0.0f, 0.0f}},    {JOINT_TYPE_L_SHOULDER, {0.025f, 0.0f}},
                    {JOINT_TYPE_R_SHOULDER, {-0.025f, 0.0f}}, {JOINT_TYPE_L_HIP, {0.015f, 0.3f}},
                    {JOINT_TYPE_R_HIP, {-0.015f, 0.3f}},      {JOINT_TYPE_L_KNEE, {0.016f, 0.5f}},
                    {JOINT_TYPE_R_KNEE, {-0.016f, 0.5f}}};
                for (const auto& [type, offset] : joints) s.keypoints[type] = {x + offset.x, y + offset.y, 0.8f, {}};
                people.push_back(s);
            }
            c.frames.push_back(people);
        }
        return c;
    }();
    return result;
}

// The descriptors alone: ten people per iteration.
void BM_Appearance10People1080p(benchmark::State& state) {
    // Fetched before the loop so that filling the image is not timed.
    const Crowd& c = crowd();
    float sum = 0.0f;
    for (auto _ : state) {
        for (const Skeleton& s : c.frames.front()) {
            const velk::vurko::Appearance a = velk::vurko::describeAppearance(c.frame, s);
            benchmark::DoNotOptimize(a.bins.data());
            sum += a.bins[0][0];
        }
    }
    // Each iteration adds the same ten values, so the quotient does not depend on the iteration
    // count, apart from rounding. A changed value means the descriptors changed, not just their
    // speed.
    state.counters["fingerprint"] = static_cast<double>(sum) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Appearance10People1080p)->Unit(benchmark::kMicrosecond);

// The whole memory tracker per frame, appearance included.
void BM_MemoryTrackerWithAppearance10People1080p(benchmark::State& state) {
    const Crowd& c = crowd();
    // One tracker lives through all iterations, so what is timed is mostly a tracker that already
    // knows the crowd.
    velk::vurko::MemoryUserTracker tracker(8);
    std::size_t next = 0;
    std::int32_t highest = 0;
    for (auto _ : state) {
        tracker.addSkeletons(c.frames[next], c.frame);
        // The same ten people keep returning, so an id that climbs with the iteration count shows
        // that identities are being lost.
        for (const Skeleton& s : tracker.getSkeletons()) highest = std::max(highest, s.id);
        // Going from frame 31 back to frame 0 is no special jump: sway is drawn afresh for each
        // frame, so any two frames differ by at most 0.006 per axis.
        next = (next + 1) % c.frames.size();
    }
    state.counters["ids"] = static_cast<double>(highest);
}
BENCHMARK(BM_MemoryTrackerWithAppearance10People1080p)->Unit(benchmark::kMicrosecond);

// Both trackers on the real network's skeletons of one labelled clip. The
// network runs once, outside the timing; the loop times the memory tracker
// over the whole clip, and the counters give the identity scores.
// scale: the network's input scale, as pose_demo's --scale.
void timeClip(benchmark::State& state, const std::string& clip, double scale = 1.0) {
    static std::map<double, std::unique_ptr<pose_test::RealPoseNetwork>> networks;
    auto& slot = networks[scale];
    if (!slot) slot = std::make_unique<pose_test::RealPoseNetwork>(pose_test::irXml(), pose_test::irBin(), scale);
    pose_test::RealPoseNetwork& network = *slot;
    const pose_test::LabelledClip labelled =
        clip.empty() ? pose_test::crossingClip() : pose_test::loadLabelledClip(clip);
    const pose_test::TrackedRuns runs = pose_test::runBothTrackers(network, labelled);
    std::vector<std::vector<Skeleton>> memoryRun;
    for (auto _ : state) {
        velk::vurko::MemoryUserTracker tracker(labelled.memoryFrames);
        memoryRun.clear();
        for (std::size_t f = 0; f < labelled.frames.size(); ++f) {
            tracker.addSkeletons(runs.frameTracker[f], labelled.frames[f]);
            memoryRun.push_back(tracker.getSkeletons());
        }
    }
    const pose_test::IdentityScores frame = pose_test::scoreRun(labelled, runs.frameTracker);
    const pose_test::IdentityScores memory = pose_test::scoreRun(labelled, memoryRun);
    state.counters["people"] = memory.people;
    state.counters["frame_idf1"] = 100.0 * frame.idf1;
    state.counters["frame_ids"] = frame.distinctIds;
    state.counters["frame_switches"] = frame.idSwitches;
    state.counters["memory_idf1"] = 100.0 * memory.idf1;
    state.counters["memory_ids"] = memory.distinctIds;
    state.counters["memory_switches"] = memory.idSwitches;
    state.counters["memory_fragments"] = memory.fragmentations;
}

void BM_IdentityStoreAisle(benchmark::State& state) { timeClip(state, "clip_store_aisle_3p"); }
void BM_IdentityCorridor(benchmark::State& state) { timeClip(state, "clip_corridor_walk_2p"); }
void BM_IdentityWorker(benchmark::State& state) { timeClip(state, "clip_worker_walk_1p"); }
void BM_IdentityCrossing(benchmark::State& state) { timeClip(state, ""); }
// Small people: also at twice the network's input size, as a user would pick for them.
void BM_IdentityWalkway(benchmark::State& state) { timeClip(state, "clip_walkway_crowd"); }
void BM_IdentityWalkwayScale2(benchmark::State& state) { timeClip(state, "clip_walkway_crowd", 2.0); }
BENCHMARK(BM_IdentityStoreAisle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentityCorridor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentityWorker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentityCrossing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentityWalkway)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentityWalkwayScale2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
