// Options that change what the network and the assembly see: --scale, --min-limbs and --complete-limbs.

#include <string>
#include <vector>

#include <boost/process.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"

namespace {

namespace bp = boost::process;

struct PictureRun {
    int status;
    std::string errors;
    std::vector<nlohmann::json> frames;
};

// One frame of a shared picture, headless, with the packed model.
PictureRun runPicture(const std::string& picture, const std::vector<std::string>& options) {
    pose_test::ScratchDir dir;
    std::vector<std::string> all = {"--no-window",  "--quiet",
                                    "--model",      std::string(E2E_WORK) + "/model.bin",
                                    "--keys",       std::string(E2E_WORK) + "/model.keys",
                                    "--image",      pose_test::mediaPath(picture),
                                    "--max-frames", "1",
                                    "--json",       dir.file("out.jsonl")};
    all.insert(all.end(), options.begin(), options.end());
    PictureRun run;
    run.status = bp::system(bp::exe = POSE_DEMO_BIN, bp::args = all, bp::std_out > bp::null,
                            bp::std_err > dir.file("stderr.txt"));
    run.errors = pose_test::readFileText(dir.file("stderr.txt"));
    if (run.status == 0) {
        run.frames = pose_test::readJsonLines(dir.file("out.jsonl"));
    }
    return run;
}

TEST(Scale, NetworkInputFollowsTheFactorAsTheConfigurationDoes) {
    const struct {
        std::vector<std::string> options;
        const char* input;
    } cases[] = {
        {{}, "network input: 456x256"},
        {{"--scale", "0.5"}, "network input: 228x128"},
        {{"--scale", "1.3"}, "network input: 592x332"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        options.push_back("--profile");
        const PictureRun run = runPicture("img_astronaut_1p.png", options);
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_NE(run.errors.find(std::string(c.input) + "\n"), std::string::npos) << run.errors;
        EXPECT_EQ(run.frames.size(), 1u) << c.input;
    }
}

TEST(Scale, DefaultScaleGivesTheSameAnswerAsNoScale) {
    const PictureRun plain = runPicture("img_classroom_4p_seated.png", {});
    const PictureRun one = runPicture("img_classroom_4p_seated.png", {"--scale", "1"});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    ASSERT_EQ(one.status, 0) << one.errors;
    EXPECT_EQ(plain.frames, one.frames);
}

constexpr int kNeck = 5;

// The group picture: three people seen to the waist, only the left one showing her elbows.
TEST(MinLimbs, ThreeFindsTheUpperBodyPeopleTheDefaultLeavesOut) {
    const std::vector<cv::Rect> people = {{10, 60, 130, 210}, {140, 50, 160, 220}, {290, 80, 140, 190}};
    const struct {
        std::vector<std::string> options;
        std::size_t skeletons;
    } cases[] = {{{}, 1}, {{"--min-limbs", "5"}, 1}, {{"--min-limbs", "4"}, 1}, {{"--min-limbs", "3"}, 3}};
    for (const auto& c : cases) {
        const PictureRun run = runPicture("img_group_3p_upperbody.png", c.options);
        ASSERT_EQ(run.status, 0) << run.errors;
        ASSERT_EQ(run.frames.size(), 1u);
        const auto& found = run.frames[0].at("people");
        ASSERT_EQ(found.size(), c.skeletons) << run.frames[0].dump();
        std::vector<bool> claimed(people.size(), false);
        for (const auto& person : found) {
            for (const auto& keypoint : person.at("keypoints")) {
                if (keypoint.at("type") != kNeck) continue;
                const cv::Point neck(keypoint.at("x").get<int>(), keypoint.at("y").get<int>());
                bool placed = false;
                for (std::size_t r = 0; r < people.size() && !placed; ++r) {
                    if (!claimed[r] && people[r].contains(neck)) claimed[r] = placed = true;
                }
                EXPECT_TRUE(placed) << "neck at " << neck << " on nobody, or on someone twice";
            }
        }
    }
}

// Completion only adds joints: everyone the default finds is still there with
// every joint in place, on its own and beside --min-limbs.
TEST(CompleteLimbs, AddsToWhatTheDefaultFindsAndRemovesNothing) {
    for (const std::vector<std::string>& base : {std::vector<std::string>{}, {"--min-limbs", "3"}}) {
        const PictureRun plain = runPicture("img_group_3p_upperbody.png", base);
        std::vector<std::string> withCompletion = base;
        withCompletion.push_back("--complete-limbs");
        const PictureRun completed = runPicture("img_group_3p_upperbody.png", withCompletion);
        ASSERT_EQ(plain.status, 0) << plain.errors;
        ASSERT_EQ(completed.status, 0) << completed.errors;
        ASSERT_EQ(plain.frames.size(), 1u);
        ASSERT_EQ(completed.frames.size(), 1u);
        const auto& before = plain.frames[0].at("people");
        const auto& after = completed.frames[0].at("people");
        ASSERT_EQ(before.size(), after.size()) << completed.frames[0].dump();
        for (std::size_t p = 0; p < before.size(); ++p) {
            for (const auto& keypoint : before[p].at("keypoints")) {
                bool found = false;
                for (const auto& other : after[p].at("keypoints")) found = found || other == keypoint;
                EXPECT_TRUE(found) << "person " << p << " lost " << keypoint.dump();
            }
        }
    }
}

}  // namespace
