#pragma once

// The shared clips with hand-made identity labels, a crossing made from two of
// them at run time, and both trackers run on the real network's skeletons.
// Shared by the tracking accuracy test and benchmark.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "identity_scores.hpp"
#include "processing/context.hpp"
#include "real_network_maps.hpp"
#include "shared_paths.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace pose_test {

struct LabelledClip {
    std::string name;
    std::vector<cv::Mat> frames;
    std::vector<std::vector<LabelledBox>> labels;  // per frame
    int memoryFrames = 8;                          // the program's default for the clip's frame rate
};

inline std::string identityLabelPath(const std::string& clip) {
    return std::string(POSE_TEST_DATA_DIR) + "/tracking/" + clip + ".json";
}

// Reads a clip and its labels; boxes between key frames move linearly.
inline LabelledClip loadLabelledClip(const std::string& clip) {
    LabelledClip result;
    result.name = clip;
    cv::VideoCapture capture(mediaPath(clip + ".mp4"));
    if (!capture.isOpened()) throw std::runtime_error("cannot open " + clip);
    // Half a second, rounded up, as pose_demo picks by default.
    result.memoryFrames = static_cast<int>(std::ceil(capture.get(cv::CAP_PROP_FPS) / 2.0));
    for (cv::Mat frame; capture.read(frame);) result.frames.push_back(frame.clone());

    std::ifstream in(identityLabelPath(clip));
    const nlohmann::json doc = nlohmann::json::parse(in);
    result.labels.resize(result.frames.size());
    int person = 0;
    for (const auto& entry : doc.at("people")) {
        const auto& keys = entry.at("boxes");
        const auto boxAt = [&](std::size_t k, std::size_t next, float t) {
            const auto& a = keys[k];
            const auto& b = keys[next];
            LabelledBox box;
            box.person = person;
            box.left = a[1].get<float>() + t * (b[1].get<float>() - a[1].get<float>());
            box.top = a[2].get<float>() + t * (b[2].get<float>() - a[2].get<float>());
            box.right = a[3].get<float>() + t * (b[3].get<float>() - a[3].get<float>());
            box.bottom = a[4].get<float>() + t * (b[4].get<float>() - a[4].get<float>());
            return box;
        };
        const auto put = [&](int f, const LabelledBox& box) {
            if (f >= 0 && f < static_cast<int>(result.labels.size()))
                result.labels[static_cast<std::size_t>(f)].push_back(box);
        };
        for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
            const int from = keys[k][0].get<int>();
            const int to = keys[k + 1][0].get<int>();
            for (int f = from; f < to; ++f) {
                put(f, boxAt(k, k + 1, static_cast<float>(f - from) / static_cast<float>(to - from)));
            }
        }
        if (!keys.empty()) put(keys.back()[0].get<int>(), boxAt(keys.size() - 1, keys.size() - 1, 0.0f));
        ++person;
    }
    return result;
}

// Two people who cross: a strip around the worker (walking away) and the
// labelled box of the woman of the corridor clip (walking towards the
// camera), slid across a grey picture from opposite sides, the woman in front.
// The labels move with them.
inline LabelledClip crossingClip() {
    const LabelledClip worker = loadLabelledClip("clip_worker_walk_1p");
    const LabelledClip corridor = loadLabelledClip("clip_corridor_walk_2p");
    LabelledClip result;
    result.name = "crossing (made from worker and corridor)";
    result.memoryFrames = corridor.memoryFrames;
    constexpr int frames = 35;
    constexpr int workerStart = 24;
    const cv::Rect workerStrip(70, 40, 140, 230);
    constexpr int womanTop = 100;
    for (int f = 0; f < frames; ++f) {
        cv::Mat canvas(270, 480, CV_8UC3, cv::Scalar::all(128));
        const cv::Point workerAt(20 + 9 * f, 40);
        worker.frames[static_cast<std::size_t>(workerStart + f)](workerStrip)
            .copyTo(canvas(cv::Rect(workerAt, workerStrip.size())));
        LabelledBox workerBox = worker.labels[static_cast<std::size_t>(workerStart + f)].at(0);
        const float dx = static_cast<float>(workerAt.x - workerStrip.x);
        const float dy = static_cast<float>(workerAt.y - workerStrip.y);
        workerBox = {0, workerBox.left + dx, workerBox.top + dy, workerBox.right + dx, workerBox.bottom + dy};

        LabelledBox womanBox = corridor.labels[static_cast<std::size_t>(f)].at(0);
        const int left = static_cast<int>(womanBox.left);
        const cv::Rect womanStrip(left, womanTop, static_cast<int>(womanBox.right) - left, 270 - womanTop);
        const cv::Point womanAt(360 - 9 * f, womanTop);
        corridor.frames[static_cast<std::size_t>(f)](womanStrip).copyTo(canvas(cv::Rect(womanAt, womanStrip.size())));
        const float wx = static_cast<float>(womanAt.x - womanStrip.x);
        womanBox = {1, womanBox.left + wx, std::max(womanBox.top, static_cast<float>(womanTop)), womanBox.right + wx,
                    womanBox.bottom};
        result.frames.push_back(canvas);
        result.labels.push_back({workerBox, womanBox});
    }
    return result;
}

// The people of every frame as each tracker numbers them.
struct TrackedRuns {
    std::vector<std::vector<velk::vurko::Skeleton>> frameTracker;
    std::vector<std::vector<velk::vurko::Skeleton>> memoryTracker;
};

// Runs the network once per frame and both trackers on the same skeletons, the
// memory tracker with the frame in the context as pose_demo leaves it.
inline TrackedRuns runBothTrackers(RealPoseNetwork& network, const LabelledClip& clip) {
    velk::vurko::HumanPoseHLLBlock frameBlock;
    velk::vurko::HumanPoseHLLBlock memoryBlock;
    memoryBlock.useMemoryTracker(clip.memoryFrames);
    TrackedRuns runs;
    for (const cv::Mat& frame : clip.frames) {
        velk::processing::Context context = network.contextFor(frame);
        velk::processing::put(context, velk::vurko::context_key::image, frame);
        frameBlock(context);
        runs.frameTracker.push_back(*velk::processing::get(context, velk::vurko::context_key::skeletons));
        memoryBlock(context);
        runs.memoryTracker.push_back(*velk::processing::get(context, velk::vurko::context_key::skeletons));
    }
    return runs;
}

inline IdentityScores scoreRun(const LabelledClip& clip, const std::vector<std::vector<velk::vurko::Skeleton>>& run) {
    return scoreIdentities(clip.labels, run, clip.frames.front().cols, clip.frames.front().rows);
}

}  // namespace pose_test
