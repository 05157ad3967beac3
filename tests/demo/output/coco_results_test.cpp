// The COCO keypoint results writer: joint order, ids, a failed input left
// out, and nothing under the final names before the run is complete.
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo/output/coco_results.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace velk::vurko;

// A missing or empty file makes parse throw, so a test cannot mistake it for an empty result.
nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Every output joint type, with the COCO point it becomes (-1: none).
TEST(CocoIndex, EveryOutputJointHasItsCocoPoint) {
    const struct {
        JointType type;
        int coco;
    } table[] = {
        {JOINT_TYPE_HEAD, 0},        {JOINT_TYPE_UPPER_NECK, -1}, {JOINT_TYPE_TORSO_CENTRE, -1},
        {JOINT_TYPE_WAIST, -1},      {JOINT_TYPE_LEFT_ROOT, -1},  {JOINT_TYPE_L_SHOULDER, 5},
        {JOINT_TYPE_L_ELBOW, 7},     {JOINT_TYPE_L_WRIST, 9},     {JOINT_TYPE_L_HAND, -1},
        {JOINT_TYPE_RIGHT_ROOT, -1}, {JOINT_TYPE_R_SHOULDER, 6},  {JOINT_TYPE_R_ELBOW, 8},
        {JOINT_TYPE_R_WRIST, 10},    {JOINT_TYPE_R_HAND, -1},     {JOINT_TYPE_L_HIP, 11},
        {JOINT_TYPE_L_KNEE, 13},     {JOINT_TYPE_L_ANKLE, 15},    {JOINT_TYPE_R_HIP, 12},
        {JOINT_TYPE_R_KNEE, 14},     {JOINT_TYPE_R_ANKLE, 16},
    };
    // Collects the COCO points already given out, since two joints on one point would overwrite
    // each other. COCO has 17 points; without two eyes and two ears, 13 remain.
    std::set<int> used;
    for (const auto& row : table) {
        EXPECT_EQ(demo::cocoIndex(row.type), row.coco) << row.type;
        if (row.coco >= 0) {
            EXPECT_TRUE(used.insert(row.coco).second) << "two joints on COCO point " << row.coco;
        }
    }
    EXPECT_EQ(used.size(), 13u);  // all but the eyes and ears
}

TEST(CocoImagesPath, ReplacesAJsonEnding) {
    EXPECT_EQ(demo::cocoImagesPath("out/results.json"), "out/results.images.json");
    EXPECT_EQ(demo::cocoImagesPath("results"), "results.images.json");
    // A name that is nothing but the ending keeps it and gets the suffix added, instead of turning
    // into ".images.json".
    EXPECT_EQ(demo::cocoImagesPath(".json"), ".json.images.json");
}

// The list goes beside the file the results land in, and nowhere when that
// is a device or a pipe: never into /dev beside /dev/stdout.
TEST(CocoImagesPlace, BesideTheFileTheNameLeadsTo) {
    pose_test::ScratchDir scratch;
    namespace fs = boost::filesystem;
    std::ofstream(scratch.file("here.json")) << "[]";
    fs::create_directory(scratch.file("d"));
    // The target does not exist yet and is relative, so it counts from the folder of the link, not
    // from the working directory. The list therefore belongs in d, beside the r.json still to be
    // written.
    fs::create_symlink("d/r.json", scratch.file("dangling.json"));
    // A link to a link: following just one step would place the list beside dangling.json instead
    // of in d.
    fs::create_symlink("dangling.json", scratch.file("chain.json"));
    fs::create_symlink(scratch.file("here.json"), scratch.file("absolute.json"));
    // Nothing reads this pipe, so a plain open for writing would block the test; the answer has to
    // come from the kind of file.
    ASSERT_EQ(::mkfifo(scratch.file("fifo.json").c_str(), 0600), 0);
    const struct {
        std::string results, list;
    } cases[] = {
        {scratch.file("here.json"), scratch.file("here.images.json")},
        {scratch.file("new.json"), scratch.file("new.images.json")},
        {scratch.file("dangling.json"), scratch.file("d/r.images.json")},
        {scratch.file("chain.json"), scratch.file("d/r.images.json")},
        {scratch.file("absolute.json"), scratch.file("here.images.json")},
        {scratch.file("fifo.json"), ""},
        {"/dev/null", ""},
    };
    for (const auto& c : cases) {
        // Both paths are normalised, because path comparison goes element by element and would
        // tell "d/./r" from "d/r". An empty path stands for no list at all.
        EXPECT_EQ(fs::path(demo::cocoImagesPlace(c.results)).lexically_normal(), fs::path(c.list).lexically_normal())
            << c.results;
    }
}

TEST(NumericImageId, OnlyAllDigitNames) {
    // Folder and ending are ignored, and leading zeros do not change the value. A sign is not a
    // digit, so "-7" is refused and -1 stays free to mean that the name gives no id.
    EXPECT_EQ(demo::numericImageId("val/000000397133.jpg"), 397133);
    EXPECT_EQ(demo::numericImageId("7.png"), 7);
    EXPECT_EQ(demo::numericImageId("img_7.png"), -1);
    EXPECT_EQ(demo::numericImageId("-7.png"), -1);
    EXPECT_EQ(demo::numericImageId("1234567890123456789.png"), -1);  // would not fit
}

// Builds a skeleton from the listed joints only. Positions are fractions of the frame size, and a
// type listed twice keeps its last keypoint.
Skeleton person(std::initializer_list<std::pair<JointType, Keypoint>> joints) {
    Skeleton skeleton;
    for (const auto& [type, keypoint] : joints) {
        skeleton.keypoints[type] = keypoint;
    }
    return skeleton;
}

TEST(CocoResults, WritesPointsInCocoOrderWithPixelsVisibilityAndMeanScore) {
    pose_test::ScratchDir scratch;
    const std::string path = scratch.file("r.json");
    {
        demo::CocoResults coco(path);
        coco.beginInput("frame.png", true, false);
        // The neck and the hand have no COCO point. Their low scores make a mistake visible: the
        // mean of the three written joints is 0.7, while all five would give 0.46.
        coco.addFrame(cv::Size(200, 100), {person({{JOINT_TYPE_HEAD, {0.5f, 0.1f, 0.9f, {}}},
                                                   {JOINT_TYPE_L_SHOULDER, {0.6f, 0.3f, 0.7f, {}}},
                                                   {JOINT_TYPE_R_ANKLE, {0.25f, 0.95f, 0.5f, {}}},
                                                   {JOINT_TYPE_UPPER_NECK, {0.5f, 0.2f, 0.1f, {}}},
                                                   {JOINT_TYPE_R_HAND, {0.1f, 0.5f, 0.1f, {}}}})});
        EXPECT_FALSE(boost::filesystem::exists(path));  // not before the run is complete
        coco.commit();
    }
    const nlohmann::json results = readJson(path);
    ASSERT_EQ(results.size(), 1u);
    const nlohmann::json& entry = results[0];
    EXPECT_EQ(entry.at("image_id"), 0);
    EXPECT_EQ(entry.at("category_id"), 1);
    // 17 points with three values each: x, y and visibility. Joints the skeleton lacks must stay
    // at 0, 0, 0.
    std::vector<double> expected(51, 0.0);
    // Point 5 fills values 15 to 17: 0.6 of width 200 is 120, 0.3 of height 100 is 30, and 2 is
    // COCO's mark for a visible point.
    const auto set = [&expected](int index, double x, double y) {
        expected[3 * index] = x;
        expected[3 * index + 1] = y;
        expected[3 * index + 2] = 2;
    };
    set(0, 100, 10);
    set(5, 120, 30);
    set(16, 50, 95);
    const std::vector<double> keypoints = entry.at("keypoints");
    ASSERT_EQ(keypoints.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The tolerance covers float rounding, as 0.6f times 200 need not be exactly 120.
        EXPECT_NEAR(keypoints[i], expected[i], 0.01) << "value " << i;
    }
    // The mean of the points written; the joints COCO lacks do not count.
    EXPECT_NEAR(entry.at("score").get<double>(), (0.9 + 0.7 + 0.5) / 3, 1e-6);

    const nlohmann::json images = readJson(scratch.file("r.images.json")).at("images");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], (nlohmann::json{{"id", 0}, {"file_name", "frame.png"}, {"width", 200}, {"height", 100}}));
}

TEST(CocoResults, IdsComeFromNumericNamesElseThePositionAndNeverRepeat) {
    pose_test::ScratchDir scratch;
    const std::string path = scratch.file("r.json");
    // One person in each frame, so the results hold one entry for each frame kept and their ids
    // can be compared directly.
    const Skeleton one = person({{JOINT_TYPE_HEAD, {0.5f, 0.5f, 1.0f, {}}}});
    {
        demo::CocoResults coco(path);
        const struct {
            const char* name;
            bool picture;
            int frames;
            bool completes;
        } inputs[] = {
            {"000000000001.jpg", true, 1, true},  // id 1
            {"cat.png", true, 1, true},           // position 1 is taken: the next free id, 2
            {"broken.mp4", false, 2, false},      // dropped: its ids are free again, positions 2, 3 count
            {"walk.mp4", false, 2, true},         // positions 4 and 5
            {"4.png", true, 1, true},             // 4 is taken: position 6
        };
        for (const auto& input : inputs) {
            coco.beginInput(input.name, input.picture, true);
            for (int frame = 0; frame < input.frames; ++frame) {
                coco.addFrame(cv::Size(10, 10), {one});
            }
            // The frames of broken.mp4 have already been added by now, so ending it with false has
            // to take them out again.
            coco.endInput(input.completes);
        }
        coco.commit();
    }
    std::vector<long long> ids;
    for (const nlohmann::json& entry : readJson(path)) {
        ids.push_back(entry.at("image_id"));
    }
    // Positions count frames, not inputs, and start at 0: the two pictures use 0 and 1, the
    // dropped video 2 and 3, so walk.mp4 begins at 4. A numeric name comes before the position,
    // which is why the first picture has id 1.
    EXPECT_EQ(ids, (std::vector<long long>{1, 2, 4, 5, 6}));
    const nlohmann::json images = readJson(scratch.file("r.images.json")).at("images");
    ASSERT_EQ(images.size(), 5u);
    EXPECT_EQ(images[1].at("file_name"), "cat.png");
    EXPECT_EQ(images[3].at("file_name"), "walk.mp4");
    // Entry 3 is the second frame of walk.mp4, and frames count from 0 within their video.
    // Pictures carry no frame field.
    EXPECT_EQ(images[3].at("frame"), 1);
    EXPECT_FALSE(images[4].contains("frame"));
}

// A run without a single image replaces nothing: an earlier file stays as it was.
TEST(CocoResults, NoFileWithoutCommitNorWithoutAnImage) {
    pose_test::ScratchDir scratch;
    { demo::CocoResults coco(scratch.file("lost.json")); }
    // The whole folder is checked, so a temporary file left behind by the abandoned writer would
    // fail the test too.
    EXPECT_TRUE(boost::filesystem::is_empty(scratch.path().string()));
    {
        demo::CocoResults coco(scratch.file("empty.json"));
        coco.commit();
    }
    EXPECT_TRUE(boost::filesystem::is_empty(scratch.path().string()));
    std::ofstream(scratch.file("earlier.json")) << "[1]";
    {
        demo::CocoResults coco(scratch.file("earlier.json"));
        // The only input fails before adding a frame, so commit has no image to write and must
        // leave the earlier content alone.
        coco.beginInput("broken.png", true, true);
        coco.endInput(false);
        coco.commit();
    }
    EXPECT_EQ(readJson(scratch.file("earlier.json")), nlohmann::json::array({1}));
    EXPECT_FALSE(boost::filesystem::exists(scratch.file("earlier.images.json")));
    // The constructor itself throws, so a wrong path is reported before any input is processed.
    EXPECT_THROW(demo::CocoResults(scratch.file("no/such/folder/r.json")), std::runtime_error);
}

// A run whose images hold no person is an empty array.
TEST(CocoResults, ImagesWithoutPeopleAreAnEmptyArray) {
    pose_test::ScratchDir scratch;
    {
        demo::CocoResults coco(scratch.file("r.json"));
        coco.beginInput("cat.png", true, false);
        // A frame without people still counts as an image. That is what separates this run from
        // one without images: commit writes both files, with an empty array in one and the picture
        // listed in the other.
        coco.addFrame(cv::Size(4, 4), {});
        coco.commit();
    }
    EXPECT_EQ(readJson(scratch.file("r.json")), nlohmann::json::array());
    EXPECT_EQ(readJson(scratch.file("r.images.json")).at("images").size(), 1u);
}

}  // namespace
