/*
 * Checks the pose chain against the same resize, network and assembly blocks run by hand, and
 * demands exactly equal people, joints and ids. Reference and chain must see the same frames in
 * the same order, because ids depend on the tracking state that earlier frames leave behind. The
 * other tests reuse that exact comparison to show that a restarted sequence repeats its ids and
 * that two chains over one network do not disturb each other. The rest covers the stage observer
 * and the settings that make construction throw.
 */
#include "vurko/chain/pose_chain.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared_paths.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

namespace {

using velk::processing::Context;
using velk::vurko::PoseChain;
using velk::vurko::PoseChainSettings;
using velk::vurko::PoseStage;
using velk::vurko::Skeleton;

// Common starting point: a test changes only the fields it is about, so a difference in outcome
// comes from those fields.
PoseChainSettings plainNetwork() {
    PoseChainSettings settings;
    settings.modelPath = pose_test::irXml();
    settings.weightsPath = pose_test::irBin();
    // Two threads: the machine is shared with the other tests.
    settings.engine = {{"THREADS", "2"}};
    return settings;
}

// The first frames of a shared clip, or a shared picture as one frame.
std::vector<cv::Mat> mediaFrames(const std::string& name, int count) {
    std::vector<cv::Mat> frames;
    // The length test comes first because size() - 4 would wrap around for a shorter name and make
    // compare throw. For a picture, count plays no part.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
        frames.push_back(cv::imread(pose_test::mediaPath(name), cv::IMREAD_COLOR));
        return frames;
    }
    cv::VideoCapture capture(pose_test::mediaPath(name));
    // The count is tested before the read, so no frame beyond the wanted ones is decoded. A
    // shorter clip gives fewer frames, and one that cannot be opened gives an empty list.
    for (cv::Mat frame; static_cast<int>(frames.size()) < count && capture.read(frame);) {
        // Copying a cv::Mat shares its pixels, and the capture may write the next frame into the
        // same buffer. Without the clone, stored frames could all end up showing the last one
        // read.
        frames.push_back(frame.clone());
    }
    return frames;
}

// Coordinates and scores are compared without tolerance, as both sides should do the same
// arithmetic. A failed ASSERT leaves only this helper, so a calling loop still goes on to its next
// frame.
void expectSamePeople(const std::vector<Skeleton>& actual, const std::vector<Skeleton>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].id, expected[i].id) << "person " << i;
        // Equal sizes together with every expected joint being found mean that both maps hold the
        // same joints, so an extra joint cannot slip through.
        ASSERT_EQ(actual[i].keypoints.size(), expected[i].keypoints.size()) << "person " << i;
        for (const auto& [type, joint] : expected[i].keypoints) {
            const auto found = actual[i].keypoints.find(type);
            ASSERT_NE(found, actual[i].keypoints.end()) << "person " << i << " joint " << type;
            EXPECT_EQ(found->second.x, joint.x);
            EXPECT_EQ(found->second.y, joint.y);
            EXPECT_EQ(found->second.score, joint.score);
        }
    }
}

// The two thresholds come last and have defaults, so a case that leaves them out runs with the
// library's own values.
struct ChainCase {
    const char* name;
    const char* media;
    bool memoryTracker;
    int minLimbs;
    bool completeLimbs;
    float scale;
    double peakThreshold = velk::vurko::kPeakThreshold;
    float limbThreshold = velk::vurko::kLimbAcceptScore;
};

class PoseChainAgreesWithItsBlocks : public ::testing::TestWithParam<ChainCase> {};

// The chain is the blocks run by hand in the program's order, with the
// letterbox of the network's own input size and the assembly configured once.
TEST_P(PoseChainAgreesWithItsBlocks, FrameByFrameWithIds) {
    const ChainCase& chainCase = GetParam();
    PoseChainSettings settings = plainNetwork();
    settings.memoryTracker = chainCase.memoryTracker;
    // Set for both trackers, while the hand-run assembly gets 15 only in the memory case. The
    // frame tracker's cases therefore also require that this value has no effect on them.
    settings.memoryFrames = 15;
    settings.minLimbs = chainCase.minLimbs;
    settings.completeLimbs = chainCase.completeLimbs;
    settings.scale = chainCase.scale;
    settings.peakThreshold = chainCase.peakThreshold;
    settings.limbThreshold = chainCase.limbThreshold;
    PoseChain chain(settings);

    velk::processing::Configuration config;
    config.put("ConfigurationDirectory", "");
    config.put("Vurko.ModelPath", settings.modelPath);
    config.put("Vurko.WeightsPath", settings.weightsPath);
    // A scale of 0 in the chain's settings must behave as factor 1 here, while 0.75 is passed on
    // as it is.
    config.put("Vurko.ScaleFactor", chainCase.scale > 0.0f ? chainCase.scale : 1.0f);
    velk::vurko::HumanPoseCNNBlock network(config, "", settings.engine);
    velk::vurko::ResizeHPEBlock resize(config);
    velk::vurko::HumanPoseHLLBlock assembly;
    assembly.setMinLimbs(chainCase.minLimbs);
    assembly.setLimbCompletion(chainCase.completeLimbs);
    assembly.setPeakThreshold(chainCase.peakThreshold);
    assembly.setLimbThreshold(chainCase.limbThreshold);
    if (chainCase.memoryTracker) {
        assembly.useMemoryTracker(15);
    }
    // Checked before any frame runs: with another input size the maps would differ, and the
    // comparisons below would fail without showing why.
    EXPECT_EQ(chain.letterbox().targetWidth(), resize.targetWidth());
    EXPECT_EQ(chain.letterbox().targetHeight(), resize.targetHeight());

    const std::vector<cv::Mat> frames = mediaFrames(chainCase.media, 8);
    ASSERT_FALSE(frames.empty());
    bool anyone = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Each frame gets a fresh context so that no earlier result can be read by mistake. What
        // has to last between frames, the tracking, lives in the assembly block outside the loop.
        Context context;
        velk::processing::put(context, context_key::image, frames[i]);
        resize(context);
        network(context);
        assembly(context);
        const std::vector<Skeleton> expected = *velk::processing::get(context, context_key::skeletons);
        anyone = anyone || !expected.empty();
        SCOPED_TRACE("frame " + std::to_string(i));
        expectSamePeople(chain.estimate(frames[i]), expected);
    }
    EXPECT_TRUE(anyone) << "the case shows nobody: it tells nothing";
}

// The last case's 0.15 and 0.1f replace the default peak and limb thresholds. The names become
// part of the test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Media, PoseChainAgreesWithItsBlocks,
    ::testing::Values(ChainCase{"ClipFrameTracker", "clip_corridor_walk_2p.mp4", false, 5, false, 0.0f},
                      ChainCase{"ClipMemoryTracker", "clip_store_aisle_3p.mp4", true, 5, false, 0.0f},
                      ChainCase{"ClipFewerLimbsCompleted", "clip_worker_walk_1p.mp4", false, 3, true, 0.0f},
                      ChainCase{"PictureScaled", "img_classroom_4p_seated.png", false, 5, false, 0.75f},
                      ChainCase{"PictureSensitive", "img_astronaut_1p.png", false, 5, false, 0.0f, 0.15, 0.1f}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// A new sequence tracks afresh: the same frames give the same ids as the first time.
TEST(PoseChainTest, StartSequenceRestartsTheIds) {
    for (const bool memory : {false, true}) {
        PoseChainSettings settings = plainNetwork();
        settings.memoryTracker = memory;
        settings.memoryFrames = 15;
        PoseChain chain(settings);
        const std::vector<cv::Mat> frames = mediaFrames("clip_corridor_walk_2p.mp4", 4);
        std::vector<std::vector<Skeleton>> first;
        for (const cv::Mat& frame : frames) {
            first.push_back(chain.estimate(frame));
        }
        // A different frame between the sequences would move the ids on were they not restarted.
        chain.estimate(mediaFrames("img_classroom_4p_seated.png", 1).front());
        // The 15 repeats the memoryFrames given at construction, so the second pass runs under the
        // same setting as the first.
        chain.startSequence(15);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(std::string(memory ? "memory" : "frame") + " tracker, frame " + std::to_string(i));
            expectSamePeople(chain.estimate(frames[i]), first[i]);
        }
    }
}

// Every frame reports its three stages in running order, with their times.
TEST(PoseChainTest, ObserverHearsEachStageInOrder) {
    PoseChain chain(plainNetwork());
    std::vector<PoseStage> heard;
    double total = 0.0;
    // The callback holds references to heard and total, so both must still exist whenever estimate
    // runs.
    chain.observeStages([&](PoseStage stage, double milliseconds) {
        heard.push_back(stage);
        EXPECT_GE(milliseconds, 0.0);
        total += milliseconds;
    });
    const cv::Mat frame = mediaFrames("img_astronaut_1p.png", 1).front();
    // Two runs, so the order must also start over: six entries are expected, not three.
    chain.estimate(frame);
    chain.estimate(frame);
    const std::vector<PoseStage> expected = {PoseStage::Resize, PoseStage::Network, PoseStage::Assembly,
                                             PoseStage::Resize, PoseStage::Network, PoseStage::Assembly};
    EXPECT_EQ(heard, expected);
    // A single stage may round down to 0 ms, so only the sum has to be positive.
    EXPECT_GT(total, 0.0);
}

// Chains over one loaded network run at once, each with its own tracking:
// every frame gives what a chain of its own gives, ids included.
TEST(PoseChainTest, ChainsSharingANetworkRunAtOnceAsChainsOfTheirOwn) {
    const char* const clips[] = {"clip_corridor_walk_2p.mp4", "clip_store_aisle_3p.mp4"};
    std::vector<std::vector<cv::Mat>> frames;
    std::vector<std::vector<std::vector<Skeleton>>> alone;
    for (const char* clip : clips) {
        frames.push_back(mediaFrames(clip, 6));
        ASSERT_FALSE(frames.back().empty()) << clip;
        // A new chain for each clip, so the reference ids start afresh and owe nothing to the
        // other clip.
        PoseChain own(plainNetwork());
        alone.emplace_back();
        for (const cv::Mat& frame : frames.back()) alone.back().push_back(own.estimate(frame));
    }
    PoseChain first(plainNetwork());
    PoseChain second(plainNetwork(), first);
    EXPECT_EQ(first.network().concurrentRuns(), 2);
    // Each thread appends only to its own element, so no lock is needed. The results are read only
    // after the join.
    std::vector<std::vector<Skeleton>> shared[2];
    std::thread other([&] {
        for (const cv::Mat& frame : frames[1]) shared[1].push_back(second.estimate(frame));
    });
    for (const cv::Mat& frame : frames[0]) shared[0].push_back(first.estimate(frame));
    other.join();
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(shared[c].size(), alone[c].size());
        for (std::size_t i = 0; i < alone[c].size(); ++i) {
            SCOPED_TRACE(std::string(clips[c]) + ", frame " + std::to_string(i));
            expectSamePeople(shared[c][i], alone[c][i]);
        }
    }
}

struct RefusedCase {
    const char* name;
    PoseChainSettings settings;
    bool invalidArgument;  // else std::runtime_error
    std::string message;   // how the message starts; "": any
};

TEST(PoseChainTest, RefusesWhatCannotBeUsed) {
    PoseChainSettings missing = plainNetwork();
    missing.modelPath = "/nonexistent/model.xml";
    PoseChainSettings directory = plainNetwork();
    directory.modelPath = pose_test::irDir();
    PoseChainSettings noLimbs = plainNetwork();
    noLimbs.minLimbs = 0;
    PoseChainSettings peakTooHigh = plainNetwork();
    peakTooHigh.peakThreshold = 1.5;
    PoseChainSettings negativeMemory = plainNetwork();
    negativeMemory.memoryTracker = true;
    negativeMemory.memoryFrames = -1;
    const std::vector<RefusedCase> cases = {
        {"missing model", missing, false, "Fail. Model file \"/nonexistent/model.xml\" does not exist"},
        {"directory", directory, false,
         "Fail. Model file \"" + pose_test::irDir() + "\" is a directory, not a model file"},
        {"no limbs", noLimbs, true, ""},
        {"peak threshold too high", peakTooHigh, true, ""},
        {"negative memory", negativeMemory, true, ""},
    };
    // std::invalid_argument derives from std::logic_error, not std::runtime_error, so each refusal
    // reaches just one of the two handlers. ADD_FAILURE does not stop the loop, so the remaining
    // cases still run.
    for (const RefusedCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        try {
            PoseChain chain(refused.settings);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument&) {
            EXPECT_TRUE(refused.invalidArgument);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(refused.invalidArgument);
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // text begins with the expected message.
            if (!refused.message.empty()) {
                // What to do about it follows; that part is the messages' own test's.
                EXPECT_EQ(std::string(error.what()).rfind(refused.message, 0), 0u) << error.what();
            }
        }
    }
}

}  // namespace
