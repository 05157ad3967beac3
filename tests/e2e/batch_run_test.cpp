// Many inputs in one run (--output-dir): per-input outputs renamed into place
// when complete, one line per failed input, status 1 when any failed.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <gtest/gtest.h>

#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "video_frames.hpp"

namespace {

namespace fs = boost::filesystem;
namespace bp = boost::process;

// Runs pose_demo headless with the packed model of the work folder; stderr goes to errorFile.
int runDemo(const std::vector<std::string>& arguments, const std::string& errorFile) {
    std::vector<std::string> all = {"--no-window", "--model", std::string(E2E_WORK) + "/model.bin", "--keys",
                                    std::string(E2E_WORK) + "/model.keys"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return bp::system(bp::exe = POSE_DEMO_BIN, bp::args = all, bp::std_out > bp::null, bp::std_err > errorFile);
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry) {
        names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr int kClipFrames = 3;

TEST(ManyInputs, FolderWithPicturesAClipAndABrokenFile) {
    pose_test::ScratchDir scratch;
    const std::string in = scratch.file("in");
    const std::string out = scratch.file("out");  // made by the run
    fs::create_directory(in);
    fs::copy_file(pose_test::mediaPath("img_astronaut_1p.png"), in + "/a_astronaut.png");
    fs::copy_file(pose_test::mediaPath("neg_img_cat.png"), in + "/c_cat.png");
    {
        std::ofstream broken(in + "/b_broken.png");
        broken << "not a picture";
    }
    const std::string clip = pose_test::mediaPath("clip_corridor_walk_2p.mp4");
    const std::string errors = scratch.file("stderr.txt");

    const int status =
        runDemo({"--output-dir", out, "--output-video", in, clip, "--max-frames", std::to_string(kClipFrames)}, errors);
    const std::vector<std::string> lines = pose_test::linesOf(pose_test::readFileText(errors));
    EXPECT_EQ(status, 1) << pose_test::readFileText(errors);
    std::vector<std::string> ours;
    for (const std::string& line : lines) {
        if (line.rfind("pose_demo: ", 0) == 0) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 1u) << pose_test::readFileText(errors);
    EXPECT_EQ(ours[0].rfind("pose_demo: " + in + "/b_broken.png: ", 0), 0u) << ours[0];

    // The other inputs are complete; nothing unfinished or broken is left.
    EXPECT_EQ(namesIn(out),
              (std::vector<std::string>{"a_astronaut.jsonl", "a_astronaut.mp4", "c_cat.jsonl", "c_cat.mp4",
                                        "clip_corridor_walk_2p.jsonl", "clip_corridor_walk_2p.mp4"}));
    const struct {
        const char* name;
        std::size_t frames;
        std::size_t people;  // in the first frame
    } expected[] = {{"a_astronaut", 1, 1}, {"c_cat", 1, 0}, {"clip_corridor_walk_2p", kClipFrames, 2}};
    for (const auto& e : expected) {
        const auto records = pose_test::readJsonLines(out + "/" + e.name + ".jsonl");
        ASSERT_EQ(records.size(), e.frames) << e.name;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].at("frame"), i) << e.name;
        }
        EXPECT_EQ(records[0].at("people").size(), e.people) << e.name;
        EXPECT_EQ(pose_test::countFrames(out + "/" + e.name + ".mp4"), static_cast<int>(e.frames)) << e.name;
    }

    // Each input's JSON is what a run of that input alone gives, tracking included.
    const std::string single = scratch.file("single.jsonl");
    ASSERT_EQ(runDemo({clip, "--max-frames", std::to_string(kClipFrames), "--json", single}, errors), 0);
    EXPECT_EQ(pose_test::readFileText(out + "/clip_corridor_walk_2p.jsonl"), pose_test::readFileText(single));
    ASSERT_EQ(runDemo({"--image", in + "/a_astronaut.png", "--max-frames", "1", "--json", single}, errors), 0);
    EXPECT_EQ(pose_test::readFileText(out + "/a_astronaut.jsonl"), pose_test::readFileText(single));
}

TEST(ManyInputs, AllInputsGoodIsStatusZeroAndNamesNeverCollide) {
    pose_test::ScratchDir scratch;
    const std::string out = scratch.file("out");
    const std::string errors = scratch.file("stderr.txt");
    const std::string picture = pose_test::mediaPath("neg_img_cat.png");
    EXPECT_EQ(runDemo({"--output-dir", out, picture}, errors), 0) << pose_test::readFileText(errors);
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"neg_img_cat.jsonl"}));

    // A second input of the same name would overwrite the first one's outputs: it fails instead.
    const std::string twin = scratch.file("neg_img_cat.jpg");
    fs::copy_file(picture, twin);
    EXPECT_EQ(runDemo({"--output-dir", out, picture, twin}, errors), 1);
    const auto lines = pose_test::linesOf(pose_test::readFileText(errors));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("pose_demo: " + twin + ": ", 0), 0u) << lines.back();
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"neg_img_cat.jsonl"}));
}

// The output folder may be the input folder: the clip must never be replaced by its own output video.
TEST(ManyInputs, AnOutputNeverReplacesItsInput) {
    pose_test::ScratchDir scratch;
    const std::string clip = scratch.file("walk.mp4");
    fs::copy_file(pose_test::mediaPath("clip_corridor_walk_2p.mp4"), clip);
    const auto size = fs::file_size(clip);
    const std::string errors = scratch.file("stderr.txt");
    EXPECT_EQ(runDemo({"--output-dir", scratch.path(), "--output-video", "--max-frames", "1", clip}, errors), 1);
    EXPECT_EQ(fs::file_size(clip), size);
    EXPECT_FALSE(fs::exists(scratch.file("walk.jsonl")));
    EXPECT_NE(pose_test::readFileText(errors).find("pose_demo: " + clip + ": "), std::string::npos);
}

}  // namespace
