/*
 * Checks the record written for each frame and the file the records go to. frameRecord turns a
 * frame number, a size and a list of skeletons into one line of JSON, and JsonLinesWriter puts
 * such lines into a file, one per write. The first tests parse or compare the text directly; the
 * later ones read the file back to see when it is created, changed and flushed.
 */
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo/output/json_lines_writer.hpp"
#include "scratch_dir.hpp"

namespace {

using velk::vurko::JointType;
using velk::vurko::Keypoint;
using velk::vurko::Skeleton;

// Takes joint types as plain numbers, the same numbers the record shows in its "type" field.
Skeleton person(std::int32_t id, std::vector<std::pair<int, Keypoint>> joints) {
    Skeleton skeleton;
    skeleton.id = id;
    for (const auto& [type, keypoint] : joints) {
        skeleton.keypoints[static_cast<JointType>(type)] = keypoint;
    }
    return skeleton;
}

// A missing file gives an empty list rather than an error, so the tests that need the difference
// also ask whether the file exists.
std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(FrameRecord, HoldsPeopleInListOrderAndKeypointsByType) {
    const std::vector<Skeleton> skeletons = {
        person(7, {{12, {0.5f, 0.25f, 0.75f, {}}}, {5, {0.999f, 0.5f, 0.5f, {}}}}),
        person(3, {{1, {0.0f, 1.0f, 0.25f, {}}}}),
    };
    const auto record = nlohmann::json::parse(demo::frameRecord(4, cv::Size(640, 480), skeletons));
    EXPECT_EQ(record["frame"], 4);
    EXPECT_EQ(record["width"], 640);
    EXPECT_EQ(record["height"], 480);
    ASSERT_EQ(record["people"].size(), 2u);
    EXPECT_EQ(record["people"][0]["id"], 7);
    EXPECT_EQ(record["people"][1]["id"], 3);

    const auto& keypoints = record["people"][0]["keypoints"];
    ASSERT_EQ(keypoints.size(), 2u);
    // The skeleton was given joint 12 before joint 5, so finding 5 first shows the order by type.
    // Its x is 0.999 * 640 = 639.36, cut to 639.
    EXPECT_EQ(keypoints[0]["type"], 5);
    EXPECT_EQ(keypoints[0]["x"], 639) << "pixels are truncated, as drawn";
    EXPECT_EQ(keypoints[0]["y"], 240);
    EXPECT_EQ(keypoints[1]["type"], 12);
    EXPECT_EQ(keypoints[1]["x"], 320);
    EXPECT_EQ(keypoints[1]["y"], 120);
    EXPECT_DOUBLE_EQ(keypoints[1]["nx"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(keypoints[1]["ny"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(keypoints[1]["score"].get<double>(), 0.75);
}

// Fields in the documented order, and floats in their shortest form.
TEST(FrameRecord, ReadsAsDocumented) {
    const Skeleton one = person(2, {{5, {0.3f, 0.1f, 0.7f, {}}}});
    // Compared as text, since parsing would hide the field order and the digits. 0.3f widened to
    // double would print as 0.30000001192..., not 0.3.
    EXPECT_EQ(demo::frameRecord(9, cv::Size(100, 50), {one}),
              R"({"frame":9,"width":100,"height":50,"people":[{"id":2,"keypoints":)"
              R"([{"type":5,"x":30,"y":5,"nx":0.3,"ny":0.1,"score":0.7}]}]})");
}

TEST(FrameRecord, EmptyFrameAndNonFiniteScoreStayValidJson) {
    const auto empty = nlohmann::json::parse(demo::frameRecord(0, cv::Size(2, 3), {}));
    EXPECT_TRUE(empty["people"].is_array());
    EXPECT_TRUE(empty["people"].empty());

    // JSON has no way to write NaN, so the score must become null for the line to stay readable.
    Keypoint odd{0.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(), {}};
    const std::string line = demo::frameRecord(0, cv::Size(2, 3), {person(1, {{5, odd}})});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(line)["people"][0]["keypoints"][0]["score"].is_null());
}

// Each line is on disk as soon as write returns, so a killed run keeps it.
TEST(JsonLinesWriter, FlushesEveryLine) {
    pose_test::ScratchDir dir;
    demo::JsonLinesWriter writer(dir.file("out.jsonl"));
    writer.write(0, cv::Size(4, 4), {});
    // The writer is still open here, so the line is visible only if write has flushed it.
    EXPECT_EQ(linesOf(dir.file("out.jsonl")).size(), 1u);
    writer.write(1, cv::Size(4, 4), {});
    const auto lines = linesOf(dir.file("out.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["frame"], 1);
}

// A run that ends before its first frame leaves an existing file as it was.
TEST(JsonLinesWriter, TouchesNothingBeforeTheFirstRecord) {
    pose_test::ScratchDir dir;
    std::ofstream(dir.file("old.jsonl")) << "{\"frame\":7}\n";
    {
        demo::JsonLinesWriter unused(dir.file("old.jsonl"));
        // Both writers are created and destroyed without a write: the old file must not be
        // emptied, nor the new one created.
        demo::JsonLinesWriter never(dir.file("new.jsonl"));
    }
    EXPECT_EQ(linesOf(dir.file("old.jsonl")), std::vector<std::string>{"{\"frame\":7}"});
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.jsonl")));
}

TEST(JsonLinesWriter, UnwritablePathIsAnError) {
    pose_test::ScratchDir dir;
    // Thrown by the constructor, although the file is not touched until the first record: a bad
    // path shows at the start, not after the first frame.
    EXPECT_THROW(demo::JsonLinesWriter(dir.file("missing/out.jsonl")), std::runtime_error);
}

}  // namespace
