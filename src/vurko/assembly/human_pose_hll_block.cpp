/*
 * Runs one frame's network maps through the steps that turn them into tracked people. operator()
 * fetches the maps, sizes and window from the context, checks the maps once, then goes in a fixed
 * order through peak search, limb scoring, grouping per neck, optional completion and skeleton
 * building, and hands the result to one of the two trackers. The trackers carry state from frame
 * to frame, so an instance expects its frames in sequence. The threshold and limb-count setters
 * check first and store afterwards, so a refused value leaves the old one in force.
 */
#include "vurko/assembly/human_pose_hll_block.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vurko/assembly/limb_completion.hpp"
#include "vurko/assembly/limb_grouping.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"
#include "vurko/assembly/skeleton_construction.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {

namespace {

using MapList = std::shared_ptr<std::vector<cv::Mat>>;

constexpr std::size_t kHeatmapCount = 19;  // 18 joints and the background
constexpr std::size_t kPafCount = 38;      // two per limb

// Streamed because std::to_string pads to six decimals: 0.01 stays "0.01" and does not become
// "0.010000".
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Written so that NaN fails both comparisons and is refused.
void requireWithin(double value, double lowest, double highest, const char* what) {
    if (!(value >= lowest && value <= highest)) {
        throw std::invalid_argument(std::string("the ") + what + " must be from " + numberText(lowest) + " to " +
                                    numberText(highest));
    }
}

std::string sizeText(const cv::Size& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// Every later step reads the maps by index and pixel without further checks,
// so anything that does not fit the network layout stops here.
void checkMapList(const MapList& maps, const char* key, std::size_t required, const cv::Size& size) {
    if (!maps) {
        throw std::runtime_error(std::string(key) + " holds no map list");
    }
    if (maps->size() < required) {
        throw std::runtime_error(std::string(key) + " holds " + std::to_string(maps->size()) + " maps; at least " +
                                 std::to_string(required) + " are needed");
    }
    // The required count is a lower bound; maps beyond it are checked as well, since operator()
    // searches all heatmaps but the last.
    for (std::size_t i = 0; i < maps->size(); ++i) {
        const cv::Mat& map = (*maps)[i];
        if (map.type() != CV_32FC1 || map.dims != 2) {
            throw std::runtime_error(std::string(key) + " map " + std::to_string(i) +
                                     " is not a single-channel 32-bit float map");
        }
        if (map.size() != size) {
            throw std::runtime_error(std::string(key) + " map " + std::to_string(i) + " is " + sizeText(map.size()) +
                                     " but keypoint_heatmaps map 0 is " + sizeText(size));
        }
    }
}

}  // namespace

HumanPoseHLLBlock::HumanPoseHLLBlock() : minLimbs(kMinSkeletonEdges) { init(); }

HumanPoseHLLBlock::HumanPoseHLLBlock(const processing::Configuration& /*config*/) : minLimbs(kMinSkeletonEdges) {
    init();
}

void HumanPoseHLLBlock::init() {
    limbs = limbTable();
    chainGroups = chainGroupTable();
    tracker = std::make_shared<HLLUserTracker>();
    // The memory tracker in use is replaced by a new one that takes over its frame count; without
    // this branch a restart would keep the people it remembers.
    if (memoryTracker) {
        memoryTracker = std::make_shared<MemoryUserTracker>(memoryTracker->memoryFrames());
    }
}

void HumanPoseHLLBlock::useMemoryTracker(int memoryFrames) {
    memoryTracker = std::make_shared<MemoryUserTracker>(memoryFrames);
}

void HumanPoseHLLBlock::setMinLimbs(int limbCount) {
    // Tested while still signed: a negative count cast to size_t would become a huge minimum that
    // no person reaches.
    if (limbCount < 1) {
        throw std::invalid_argument("the least number of limbs per person must be at least 1");
    }
    minLimbs = static_cast<std::size_t>(limbCount);
}

void HumanPoseHLLBlock::setLimbCompletion(bool on) { limbCompletion = on; }

void HumanPoseHLLBlock::setPeakThreshold(double threshold) {
    requireWithin(threshold, kLowestPeakThreshold, kHighestPeakThreshold, "peak threshold");
    peakThreshold = threshold;
}

void HumanPoseHLLBlock::setLimbThreshold(float threshold) {
    requireWithin(threshold, kLowestLimbThreshold, kHighestLimbThreshold, "limb threshold");
    limbThreshold = threshold;
}

void HumanPoseHLLBlock::operator()(processing::Context& context) {
    const cv::Mat input = processing::get(context, context_key::networkInput);
    const MapList heatmaps = processing::get(context, context_key::heatmaps);
    const MapList pafs = processing::get(context, context_key::pafs);
    const cv::Rect_<float> window = processing::get(context, context_key::window);

    if (!heatmaps) {
        throw std::runtime_error("keypoint_heatmaps holds no map list");
    }
    // front() must not be called on an empty list. The 0x0 size used instead is not compared with
    // anything, because the count check throws first.
    const cv::Size mapSize = heatmaps->empty() ? cv::Size() : heatmaps->front().size();
    checkMapList(heatmaps, context_key::heatmaps.name, kHeatmapCount, mapSize);
    checkMapList(pafs, context_key::pafs.name, kPafCount, mapSize);

    // The last heatmap is the background and is never searched.
    const std::vector<JointCandidates> candidates =
        findJointCandidates(*heatmaps, static_cast<int>(heatmaps->size()) - 1, peakThreshold);
    const std::vector<std::vector<Edge>> limbEdges = scoreLimbs(limbs, *pafs, candidates, limbThreshold);
    // Each neck candidate stands for one possible person: person n collects chains whose first
    // edge starts at neck index n, so personEdges has one list per neck, possibly empty.
    const int neckCount = static_cast<int>(candidates[JOINT_NECK].peaks.size());
    std::vector<std::vector<Edge>> personEdges = groupLimbsIntoPersons(limbEdges, chainGroups, neckCount);
    // Completion has to come between grouping and building, and gets the same minLimbs as
    // buildSkeletons, so that both agree on who becomes a skeleton.
    if (limbCompletion) {
        completeLimbs(limbEdges, chainGroups, personEdges, minLimbs);
    }
    std::vector<Skeleton> skeletons = buildSkeletons(personEdges, mapSize, input.size(), window, minLimbs);

    if (memoryTracker) {
        // The source frame, when the caller left it in the context, lets the
        // tracker tell people apart by their clothes.
        const boost::optional<cv::Mat> frame = processing::find(context, context_key::image);
        memoryTracker->addSkeletons(skeletons, frame ? *frame : cv::Mat());
        skeletons = memoryTracker->getSkeletons();
    } else {
        tracker->addSkeletons(skeletons);
        skeletons = tracker->getSkeletons();
    }
    processing::put(context, context_key::skeletons, std::make_shared<std::vector<Skeleton>>(std::move(skeletons)));
}

// With cx 320, cy 240, fx and fy 500 and depth 2, the point (420, 140) gives (100 / 500 * 2, 100 /
// 500 * 2) = (0.4, 0.4). The second difference is cy - v because image rows grow downwards. The
// result has the unit of depth; fx and fy must not be 0.
cv::Point_<float> proj_to_real_xy(float u, float v, float depth, float fx, float fy, float cx, float cy) {
    return {(u - cx) / fx * depth, (cy - v) / fy * depth};
}

}  // namespace velk::vurko
