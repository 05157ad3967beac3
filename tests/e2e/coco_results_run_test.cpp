// --coco-json: the results file read back against pictures with a known pose,
// in the single-input form and as one file for a many-inputs run.

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packed_demo.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"

namespace {

namespace fs = boost::filesystem;

// A file that is missing or empty makes parse throw, which GoogleTest reports as a failure of the
// running test, so callers need no check of their own.
nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// The order is the rule here: each value is a keypoint's position in an entry's list and goes
// straight to point() as its index, so kLeftShoulder must stay 5 and kRightShoulder 6.
enum Coco { kNose = 0, kLeftEye, kRightEye, kLeftEar, kRightEar, kLeftShoulder, kRightShoulder };

struct Point {
    double x, y, v;
};

// Keypoints lie in one flat list of x, y, v triples, so index 5 reads elements 15, 16 and 17. An
// index past the last triple makes at() throw instead of reading outside the list.
Point point(const nlohmann::json& entry, int index) {
    const auto& k = entry.at("keypoints");
    return {k.at(3 * index).get<double>(), k.at(3 * index + 1).get<double>(), k.at(3 * index + 2).get<double>()};
}

// The astronaut faces the camera, upright: her left shoulder is on the
// picture's right, the nose above both shoulders and between them.
void expectAstronautPose(const nlohmann::json& entry) {
    // 17 keypoints of three numbers each give 51. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(entry.at("keypoints").size(), 51u);
    EXPECT_EQ(entry.at("category_id"), 1);
    const Point nose = point(entry, kNose), left = point(entry, kLeftShoulder), right = point(entry, kRightShoulder);
    // All three must be present before their positions are compared, because an absent keypoint is
    // written as 0, 0, 0 and would make the comparisons below meaningless.
    ASSERT_EQ(nose.v, 2);
    ASSERT_EQ(left.v, 2);
    ASSERT_EQ(right.v, 2);
    EXPECT_GT(left.x, right.x + 50) << "left and right swapped";
    EXPECT_GT(nose.x, right.x);
    EXPECT_LT(nose.x, left.x);
    // Picture y grows downwards, so the nose being above a shoulder means a smaller y.
    EXPECT_LT(nose.y, left.y);
    EXPECT_LT(nose.y, right.y);
    for (const int absent : {kLeftEye, kRightEye, kLeftEar, kRightEar}) {
        const Point p = point(entry, absent);
        EXPECT_EQ(p.x, 0);
        EXPECT_EQ(p.y, 0);
        EXPECT_EQ(p.v, 0);
    }
    // Only 0 (absent) and 2 are accepted as v. The bound of 512 is the width and height of the
    // astronaut picture, so this helper fits that picture only.
    for (int i = 0; i < 17; ++i) {
        const Point p = point(entry, i);
        EXPECT_TRUE(p.v == 0 || p.v == 2) << i;
        EXPECT_TRUE(p.v == 0 || (p.x >= 0 && p.x <= 512 && p.y >= 0 && p.y <= 512)) << i;
    }
    const double score = entry.at("score");
    EXPECT_GT(score, 0.0);
    EXPECT_LE(score, 1.0);
}

TEST(CocoResults, SinglePictureGivesItsNumericIdAndTheKnownPose) {
    pose_test::ScratchDir scratch;
    // The copy gets an all-digit name because the image id is read from it: 000000000042 must come
    // out as the number 42, without its leading zeros.
    const std::string picture = scratch.file("000000000042.png");
    fs::copy_file(pose_test::mediaPath("img_astronaut_1p.png"), picture);
    const std::string results = scratch.file("results.json");
    const std::string errors = scratch.file("stderr.txt");
    ASSERT_EQ(runPackedDemo({"--image", picture, "--max-frames", "1", "--coco-json", results}, errors), 0)
        << pose_test::readFileText(errors);
    const nlohmann::json entries = readJson(results);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("image_id"), 42);
    expectAstronautPose(entries[0]);
    const nlohmann::json images = readJson(scratch.file("results.images.json")).at("images");
    ASSERT_EQ(images.size(), 1u);
    // Comparing the whole object also rejects extra keys, such as the "frame" that clip images
    // carry.
    EXPECT_EQ(images[0], (nlohmann::json{{"id", 42}, {"file_name", picture}, {"width", 512}, {"height", 512}}));
    // Nothing unfinished is left beside the results.
    std::vector<std::string> names;
    for (fs::directory_iterator entry(scratch.path().string()), end; entry != end; ++entry) {
        names.push_back(entry->path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"000000000042.png", "results.images.json", "results.json", "stderr.txt"}));
}

TEST(CocoResults, ManyInputsShareOneFileWithoutTheFailedInput) {
    pose_test::ScratchDir scratch;
    const std::string in = scratch.file("in");
    fs::create_directory(in);
    fs::copy_file(pose_test::mediaPath("img_astronaut_1p.png"), in + "/a_astronaut.png");
    fs::copy_file(pose_test::mediaPath("neg_img_cat.png"), in + "/c_cat.png");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the run starts.
    std::ofstream(in + "/b_broken.png") << "not a picture";
    const std::string clip = pose_test::mediaPath("clip_corridor_walk_2p.mp4");
    const std::string results = scratch.file("run.json");
    const std::string errors = scratch.file("stderr.txt");
    EXPECT_EQ(runPackedDemo(
                  {"--output-dir", scratch.file("out"), "--coco-json", results, in, clip, "--max-frames", "2"}, errors),
              1);
    // Images by position among the frames read: astronaut 0, cat 1 (the broken
    // picture gave none), the clip's frames 2 and 3.
    const nlohmann::json images = readJson(scratch.file("run.images.json")).at("images");
    // One astronaut, one cat and two clip frames (--max-frames 2) make 4. Stopping here on another
    // count also keeps expected[i] within its array below.
    ASSERT_EQ(images.size(), 4u) << images.dump();
    const struct {
        long long id;
        std::string file;
        int frame;  // -1: a picture
    } expected[] = {{0, in + "/a_astronaut.png", -1}, {1, in + "/c_cat.png", -1}, {2, clip, 0}, {3, clip, 1}};
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i].at("id"), expected[i].id) << i;
        EXPECT_EQ(images[i].at("file_name"), expected[i].file) << i;
        EXPECT_EQ(images[i].contains("frame"), expected[i].frame >= 0) << i;
    }
    std::map<long long, int> people;
    const nlohmann::json entries = readJson(results);
    for (const nlohmann::json& entry : entries) {
        ++people[entry.at("image_id").get<long long>()];
    }
    // There is one entry per person, not per image: the cat, id 1, is listed among the images but
    // has no entry, while the clip's two walkers count in both frames.
    EXPECT_EQ(people, (std::map<long long, int>{{0, 1}, {2, 2}, {3, 2}}));
    expectAstronautPose(entries.at(0));
}

// The run makes its output folder before the first input; a results file
// inside that folder is written there, also when the folder is new.
TEST(CocoResults, GoesIntoTheOutputFolderTheRunMakes) {
    // Neither "new" nor "deeper" exists yet, so the run has to create both levels before it can
    // write the results.
    pose_test::ScratchDir scratch;
    const std::string folder = scratch.file("new/deeper");
    const std::string errors = scratch.file("stderr.txt");
    EXPECT_EQ(runPackedDemo({"--output-dir", folder, "--coco-json", folder + "/results.json",
                             pose_test::mediaPath("img_astronaut_1p.png")},
                            errors),
              0)
        << pose_test::readFileText(errors);
    EXPECT_EQ(readJson(folder + "/results.json").size(), 1u);
    EXPECT_TRUE(fs::exists(folder + "/img_astronaut_1p.jsonl"));
}

TEST(CocoResults, UsageErrors) {
    pose_test::ScratchDir scratch;
    const std::string errors = scratch.file("stderr.txt");
    const std::string picture = pose_test::mediaPath("img_astronaut_1p.png");
    // The results or their image list may not replace the input.
    const std::string copy = scratch.file("p.images.json");
    fs::copy_file(picture, copy);
    // The image list of p.json is named p.images.json, which is exactly the input here, so the run
    // must stop with status 2.
    EXPECT_EQ(runPackedDemo({"--image", copy, "--coco-json", scratch.file("p.json")}, errors), 2);
    EXPECT_EQ(runPackedDemo({"--image", picture, "--coco-json", ""}, errors), 2);
    EXPECT_EQ(fs::file_size(copy), fs::file_size(picture));
}

}  // namespace
