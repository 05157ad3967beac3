// Time of the skeleton assembly block per frame: on the real network's maps
// for photos with several people, and on maps with many candidates in every
// channel.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "real_network_maps.hpp"
#include "shared_paths.hpp"

#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/assembly/limb_grouping.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"
#include "vurko/tracking/hll_user_tracker.hpp"
#include "vurko/tracking/memory_user_tracker.hpp"

namespace context_key = velk::vurko::context_key;

namespace {

using velk::processing::Context;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// The network's output size for a 456x256 input.
const cv::Size kMapSize(57, 32);
const cv::Size kInputSize(velk::vurko::defaultInputWidth, velk::vurko::defaultInputHeight);

// Copying a Frame copies the two pointers, not the maps, so copies share the same pixels.
struct Frame {
    MapList heatmaps = std::make_shared<std::vector<cv::Mat>>();
    MapList pafs = std::make_shared<std::vector<cv::Mat>>();
};

enum class Fields { Random, Zero };

// Every channel holds isolated single-pixel maxima on every other row and
// column (464 of them, so the top-100 cut applies), with random values at or
// above the threshold. Random fields let about a tenth of all pairs of every
// limb pass, so that hundreds of thousands of chains are built and chosen;
// zero fields pass none and leave peak refinement and limb scoring alone.
Frame worstCaseFrame(Fields fields = Fields::Random, double lowestPeak = velk::vurko::kPeakThreshold) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> peakValue(static_cast<float>(lowestPeak), 1.0f);
    std::uniform_real_distribution<float> fieldValue(-1.0f, 1.0f);
    Frame frame;
    for (int channel = 0; channel < 19; ++channel) {
        cv::Mat map = cv::Mat::zeros(kMapSize, CV_32FC1);
        for (int y = 0; y < kMapSize.height; y += 2) {
            for (int x = 0; x < kMapSize.width; x += 2) {
                map.at<float>(y, x) = peakValue(random);
            }
        }
        frame.heatmaps->push_back(map);
    }
    for (int i = 0; i < 38; ++i) {
        cv::Mat map(kMapSize, CV_32FC1);
        for (int y = 0; y < kMapSize.height; ++y) {
            for (int x = 0; x < kMapSize.width; ++x) {
                map.at<float>(y, x) = fields == Fields::Random ? fieldValue(random) : 0.0f;
            }
        }
        frame.pafs->push_back(map);
    }
    return frame;
}

// A 32-bit fingerprint of every output bit that matters, so that speed work
// can show it changed no result.
double fingerprint(const std::vector<velk::vurko::Skeleton>& skeletons) {
    // The start value and the multiplier below are those of 32-bit FNV-1a. The product wraps
    // modulo 2^32 by the rules of unsigned arithmetic, and an empty list returns the start value
    // itself.
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash = (hash ^ bytes[i]) * 16777619u;
        }
    };
    // The hash depends on order: the same skeletons listed in another order give another value.
    for (const auto& skeleton : skeletons) {
        mix(&skeleton.id, sizeof skeleton.id);
        // Members are hashed one by one rather than as a whole struct, which keeps padding bytes
        // and the keypoint's fourth member out of the value. Floats go in as raw bytes, so even a
        // change in the last bit shows.
        for (const auto& [type, keypoint] : skeleton.keypoints) {
            mix(&type, sizeof type);
            mix(&keypoint.x, sizeof keypoint.x);
            mix(&keypoint.y, sizeof keypoint.y);
            mix(&keypoint.score, sizeof keypoint.score);
        }
    }
    // A double represents every 32-bit integer exactly, so the conversion to a counter value loses
    // nothing.
    return static_cast<double>(hash);
}

Context contextFor(const Frame& frame) {
    Context context;
    // Plain grey stands in for the picture, as the synthetic maps come from no photo.
    velk::processing::put(context, context_key::networkInput, cv::Mat(kInputSize, CV_8UC3, cv::Scalar::all(128)));
    velk::processing::put(context, context_key::heatmaps, frame.heatmaps);
    velk::processing::put(context, context_key::pafs, frame.pafs);
    // The window covers columns 57 to 397 at full height. Its ratio 341 / 256 is about 4:3, and in
    // a 456-wide input it leaves 57 columns on the left and 58 on the right.
    velk::processing::put(context, context_key::window, cv::Rect_<float>(57.0f, 0.0f, 341.0f, 256.0f));
    return context;
}

// The real network's maps for a photo, made once.
Context realPhotoContext(const std::string& photo) {
    const cv::Mat frame = cv::imread(pose_test::mediaPath(photo));
    // cv::imread reports an unreadable file by returning an empty matrix, not by throwing, so the
    // failure has to be caught here before the network gets the frame.
    if (frame.empty()) {
        throw std::runtime_error("cannot read " + photo);
    }
    const std::string ir =
        pose_test::sharedPath("models/human-pose-estimation-0001/FP16-INT8/human-pose-estimation-0001");
    pose_test::RealPoseNetwork network(ir + ".xml", ir + ".bin");
    return network.contextFor(frame);
}

// The assembly's thresholds: the standard ones, those of --accurate, and the
// most sensitive pair the accuracy table tries.
struct Thresholds {
    double peak = velk::vurko::kPeakThreshold;
    float limb = velk::vurko::kLimbAcceptScore;
};
const Thresholds kStandard;
const Thresholds kAccurate{0.1, 0.1f};
const Thresholds kLowest{0.1, 0.05f};
const Thresholds& thresholdsNumber(std::int64_t n) { return n == 0 ? kStandard : n == 1 ? kAccurate : kLowest; }

// Times the whole block on one context; the counters record what it found,
// so that a faster build can be checked to find the same skeletons.
void timeBlock(benchmark::State& state, Context& context, bool limbCompletion = false,
               const Thresholds& thresholds = kStandard) {
    velk::vurko::HumanPoseHLLBlock block;
    block.setLimbCompletion(limbCompletion);
    block.setPeakThreshold(thresholds.peak);
    block.setLimbThreshold(thresholds.limb);
    for (auto _ : state) {
        block(context);
    }
    const auto skeletons = velk::processing::get(context, context_key::skeletons);
    state.counters["skeletons"] = static_cast<double>(skeletons->size());
    std::size_t joints = 0;
    for (const auto& skeleton : *skeletons) {
        joints += skeleton.keypoints.size();
    }
    state.counters["keypoints"] = static_cast<double>(joints);
    state.counters["fingerprint"] = fingerprint(*skeletons);
}

void BM_RealPhotoBlock(benchmark::State& state, const char* photo, bool limbCompletion) {
    // The network runs here, before the timing loop starts, so inference is not part of the
    // measured time.
    Context context = realPhotoContext(photo);
    timeBlock(state, context, limbCompletion);
}
// The second argument becomes the case name, as in BM_RealPhotoBlock/classroom_4p, and the rest
// are passed to the function. Each photo is registered twice, differing only in the last flag, so
// the cost of completion can be read from the pair.
BENCHMARK_CAPTURE(BM_RealPhotoBlock, classroom_4p, "img_classroom_4p_seated.png", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, classroom_4p_completed, "img_classroom_4p_seated.png", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, group_3p, "img_group_3p_upperbody.png", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, group_3p_completed, "img_group_3p_upperbody.png", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, store_aisle_3p, "img_store_aisle_3p_occl_edgecut.png", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, store_aisle_3p_completed, "img_store_aisle_3p_occl_edgecut.png", true)
    ->Unit(benchmark::kMillisecond);

// The photos again with the lowest thresholds tried: more candidates and limbs.
void BM_RealPhotoBlockLowThresholds(benchmark::State& state, const char* photo) {
    Context context = realPhotoContext(photo);
    timeBlock(state, context, false, kLowest);
}
BENCHMARK_CAPTURE(BM_RealPhotoBlockLowThresholds, classroom_4p, "img_classroom_4p_seated.png")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlockLowThresholds, group_3p, "img_group_3p_upperbody.png")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlockLowThresholds, store_aisle_3p, "img_store_aisle_3p_occl_edgecut.png")
    ->Unit(benchmark::kMillisecond);

// thresholds: 0 standard, 1 those of --accurate, 2 the lowest tried. Peaks
// from the peak threshold up fill the top 100; lower line thresholds let more
// pairs of the random fields through, and the chains multiply.
void BM_WorstCaseBlock(benchmark::State& state) {
    const Thresholds& thresholds = thresholdsNumber(state.range(2));
    const Frame frame = worstCaseFrame(state.range(0) == 0 ? Fields::Random : Fields::Zero, thresholds.peak);
    Context context = contextFor(frame);
    timeBlock(state, context, state.range(1) != 0, thresholds);
}
BENCHMARK(BM_WorstCaseBlock)
    ->ArgNames({"zeroFields", "completion", "thresholds"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({0, 0, 1})
    ->Args({0, 0, 2})
    ->Args({1, 0, 2})
    ->Unit(benchmark::kMillisecond);

// The stages on their own, to see where the time goes.
void BM_WorstCasePeaks(benchmark::State& state) {
    const Frame frame = worstCaseFrame();
    // Declared outside the loop so that the last result is still there for the fingerprint.
    std::vector<velk::vurko::JointCandidates> candidates;
    for (auto _ : state) {
        candidates = velk::vurko::findJointCandidates(*frame.heatmaps, 18);
        benchmark::DoNotOptimize(candidates.data());
    }
    // Every candidate's position and score, as a skeleton each, for the fingerprint.
    std::vector<velk::vurko::Skeleton> asSkeletons;
    // Each candidate becomes a skeleton with one joint, in channel order and then candidate order.
    // The head type is a mere carrier, whatever channel the candidate came from.
    for (const auto& channel : candidates) {
        for (std::size_t i = 0; i < channel.positions.size(); ++i) {
            velk::vurko::Skeleton s;
            s.keypoints[velk::vurko::JOINT_TYPE_HEAD] = {
                channel.positions[i].x, channel.positions[i].y, channel.scores[i], {}};
            asSkeletons.push_back(s);
        }
    }
    state.counters["fingerprint"] = fingerprint(asSkeletons);
}
BENCHMARK(BM_WorstCasePeaks)->Unit(benchmark::kMillisecond);

void BM_WorstCaseLimbs(benchmark::State& state) {
    const Frame frame = worstCaseFrame();
    // Peak detection runs once, ahead of the loop, so only limb scoring is timed.
    const auto candidates = velk::vurko::findJointCandidates(*frame.heatmaps, 18);
    std::size_t edges = 0;
    for (auto _ : state) {
        const auto limbEdges = velk::vurko::scoreLimbs(velk::vurko::limbTable(), *frame.pafs, candidates);
        // Reset in every iteration, so the counter shows the edges of one pass and not a sum over
        // all of them.
        edges = 0;
        for (const auto& list : limbEdges) {
            edges += list.size();
        }
    }
    state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_WorstCaseLimbs)->Unit(benchmark::kMillisecond);

void BM_WorstCaseGrouping(benchmark::State& state) {
    const Frame frame = worstCaseFrame();
    const auto candidates = velk::vurko::findJointCandidates(*frame.heatmaps, 18);
    const auto limbEdges = velk::vurko::scoreLimbs(velk::vurko::limbTable(), *frame.pafs, candidates);
    // Channel 1 holds the necks, and every chain is enumerated from a neck candidate.
    const int necks = static_cast<int>(candidates[1].peaks.size());
    std::size_t chains = 0;
    for (int neck = 0; neck < necks; ++neck) {
        for (const auto& group : velk::vurko::chainGroupTable()) {
            // Counted ahead of the timed loop, as a measure of the load that grouping faces; the
            // chains themselves are discarded.
            chains += velk::vurko::enumerateChains(limbEdges, group, neck).size();
        }
    }
    state.counters["chains"] = static_cast<double>(chains);
    for (auto _ : state) {
        benchmark::DoNotOptimize(velk::vurko::groupLimbsIntoPersons(limbEdges, velk::vurko::chainGroupTable(),
                                                                    static_cast<int>(candidates[1].peaks.size())));
    }
}
BENCHMARK(BM_WorstCaseGrouping)->Unit(benchmark::kMillisecond);

// Frames of 20 people on a grid who walk at random and are each missed in
// about one frame of ten, with the joints the assembly gives a full body.
std::vector<std::vector<velk::vurko::Skeleton>> crowdFrames() {
    using namespace velk::vurko;
    constexpr int people = 20;
    constexpr int frames = 64;
    // The fixed seed gives both trackers the same crowd, so their times can be compared.
    std::mt19937 random(777);
    std::uniform_real_distribution<float> step(-0.004f, 0.004f);
    std::uniform_int_distribution<int> missed(0, 9);
    std::vector<float> x(people);
    std::vector<float> y(people);
    for (int p = 0; p < people; ++p) {
        // Positions are fractions of the picture, five people to a row. Person 7 stands in column
        // 2 of row 1, at x = 0.06 + 0.4 = 0.46 and y = 0.1 + 0.22 = 0.32.
        x[p] = 0.06f + 0.2f * static_cast<float>(p % 5);
        y[p] = 0.1f + 0.22f * static_cast<float>(p / 5);
    }
    std::vector<std::vector<Skeleton>> result(frames);
    for (auto& frame : result) {
        for (int p = 0; p < people; ++p) {
            // The step comes before the miss test, so a missed person walks on and reappears a
            // little further away. Steps spread by about 0.0023, which over 64 frames adds up to a
            // typical drift of 0.018 per axis, small against the 0.2 between columns.
            x[p] += step(random);
            y[p] += step(random);
            if (missed(random) == 0) continue;
            Skeleton s;
            // Offsets are relative to the person's position, where both root joints lie together.
            for (const auto& [type, offset] :
                 std::vector<std::pair<JointType, cv::Point2f>>{{JOINT_TYPE_HEAD, {0.0f, -0.05f}},
                                                                {JOINT_TYPE_LEFT_ROOT, {0.0f, 0.0f}},
                                                                {JOINT_TYPE_RIGHT_ROOT, {0.0f, 0.0f}},
                                                                {JOINT_TYPE_L_SHOULDER, {0.03f, 0.0f}},
                                                                {JOINT_TYPE_R_SHOULDER, {-0.03f, 0.0f}},
                                                                {JOINT_TYPE_L_ELBOW, {0.04f, 0.05f}},
                                                                {JOINT_TYPE_R_ELBOW, {-0.04f, 0.05f}},
                                                                {JOINT_TYPE_L_HIP, {0.02f, 0.1f}},
                                                                {JOINT_TYPE_R_HIP, {-0.02f, 0.1f}},
                                                                {JOINT_TYPE_L_KNEE, {0.02f, 0.15f}},
                                                                {JOINT_TYPE_R_KNEE, {-0.02f, 0.15f}}}) {
                s.keypoints[type] = {x[p] + offset.x, y[p] + offset.y, 0.8f, {}};
            }
            frame.push_back(s);
        }
    }
    return result;
}

// The tracker alone, per frame (addSkeletons and getSkeletons, as the block calls them).
template <typename Tracker>
void timeTracker(benchmark::State& state, Tracker tracker) {
    const auto frames = crowdFrames();
    std::size_t next = 0;
    std::vector<velk::vurko::Skeleton> tracked;
    for (auto _ : state) {
        // The new frame has to go in first; getSkeletons then returns the tracker's answer to it.
        tracker.addSkeletons(frames[next]);
        tracked = tracker.getSkeletons();
        // After frame 63 the sequence starts again at frame 0, so people jump back from the end of
        // their walk to its beginning while the tracker keeps its state.
        next = (next + 1) % frames.size();
    }
    state.counters["fingerprint"] = fingerprint(tracked);
}

void BM_FrameTracker20People(benchmark::State& state) { timeTracker(state, velk::vurko::HLLUserTracker()); }
BENCHMARK(BM_FrameTracker20People)->Unit(benchmark::kMicrosecond);

void BM_MemoryTracker20People(benchmark::State& state) { timeTracker(state, velk::vurko::MemoryUserTracker(8)); }
BENCHMARK(BM_MemoryTracker20People)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace. The macros above have
// registered their benchmarks by the time main runs them.
BENCHMARK_MAIN();
