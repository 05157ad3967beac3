// Many inputs in one run (--output-dir): per-input outputs renamed into place
// when complete, one line per failed input, status 1 when any failed.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <gtest/gtest.h>

#include "json_lines.hpp"
#include "packed_demo.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"
#include "video_frames.hpp"
#include "x_window.hpp"

namespace {

namespace fs = boost::filesystem;
namespace bp = boost::process;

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

    const int status = runPackedDemo(
        {"--output-dir", out, "--output-video", in, clip, "--max-frames", std::to_string(kClipFrames)}, errors);
    const std::vector<std::string> lines = pose_test::linesOf(pose_test::readFileText(errors));
    EXPECT_EQ(status, 1) << pose_test::readFileText(errors);
    std::vector<std::string> ours;
    for (const std::string& line : lines) {
        if (line.rfind("pose_demo: ", 0) == 0) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 1u) << pose_test::readFileText(errors);
    EXPECT_EQ(ours[0].rfind("pose_demo: " + in + "/b_broken.png: ", 0), 0u) << ours[0];
    // A log gets the run's summary even when every input is too short for a progress line.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(4 inputs: 3 done, 1 failed, 5 frames in \d+\.?\d* s)")))
        << lines.back();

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
    ASSERT_EQ(runPackedDemo({clip, "--max-frames", std::to_string(kClipFrames), "--json", single}, errors), 0);
    EXPECT_EQ(pose_test::readFileText(out + "/clip_corridor_walk_2p.jsonl"), pose_test::readFileText(single));
    ASSERT_EQ(runPackedDemo({"--image", in + "/a_astronaut.png", "--max-frames", "1", "--json", single}, errors), 0);
    EXPECT_EQ(pose_test::readFileText(out + "/a_astronaut.jsonl"), pose_test::readFileText(single));
}

TEST(ManyInputs, AllInputsGoodIsStatusZeroAndNamesNeverCollide) {
    pose_test::ScratchDir scratch;
    const std::string out = scratch.file("out");
    const std::string errors = scratch.file("stderr.txt");
    const std::string picture = pose_test::mediaPath("neg_img_cat.png");
    EXPECT_EQ(runPackedDemo({"--output-dir", out, picture}, errors), 0) << pose_test::readFileText(errors);
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"neg_img_cat.jsonl"}));

    // A second input of the same name would overwrite the first one's outputs: it fails instead.
    const std::string twin = scratch.file("neg_img_cat.jpg");
    fs::copy_file(picture, twin);
    EXPECT_EQ(runPackedDemo({"--output-dir", out, picture, twin}, errors), 1);
    const auto lines = pose_test::linesOf(pose_test::readFileText(errors));
    // The failure, then the run's summary.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("pose_demo: " + twin + ": ", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back().rfind("2 inputs: 1 done, 1 failed", 0), 0u) << lines.back();
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"neg_img_cat.jsonl"}));
}

// The output folder may be the input folder: the clip must never be replaced by its own output video.
TEST(ManyInputs, AnOutputNeverReplacesItsInput) {
    pose_test::ScratchDir scratch;
    const std::string clip = scratch.file("walk.mp4");
    fs::copy_file(pose_test::mediaPath("clip_corridor_walk_2p.mp4"), clip);
    const auto size = fs::file_size(clip);
    const std::string errors = scratch.file("stderr.txt");
    EXPECT_EQ(runPackedDemo({"--output-dir", scratch.path(), "--output-video", "--max-frames", "1", clip}, errors), 1);
    EXPECT_EQ(fs::file_size(clip), size);
    EXPECT_FALSE(fs::exists(scratch.file("walk.jsonl")));
    EXPECT_NE(pose_test::readFileText(errors).find("pose_demo: " + clip + ": "), std::string::npos);
}

// A signal ends a many-inputs run: the inputs in progress leave nothing, not
// even their unfinished files; the inputs before them keep complete outputs;
// no later input starts. With two jobs both clips are in progress at once.
struct BatchSignalCase {
    const char* name;
    int signal;
    int jobs;
};

class ManyInputsInterrupted : public ::testing::TestWithParam<BatchSignalCase> {};

TEST_P(ManyInputsInterrupted, KeepsFinishedInputsAndLeavesNothingOfTheOneInProgress) {
    ::setenv("POSE_DEMO_BIN", POSE_DEMO_BIN, 0);  // the runner's program
    pose_test::ScratchDir scratch;
    const std::string out = scratch.file("out");
    const std::string work = E2E_WORK;
    pose_test::DemoProcess demo(
        scratch.path(), {"--no-window", "--model", work + "/model.bin", "--keys", work + "/model.keys", "--output-dir",
                         out, "--output-video", "--jobs", std::to_string(GetParam().jobs),
                         pose_test::mediaPath("img_astronaut_1p.png"), pose_test::mediaPath("clip_worker_walk_1p.mp4"),
                         pose_test::mediaPath("clip_store_aisle_3p.mp4"), pose_test::mediaPath("neg_img_cat.png")});
    std::vector<std::string> running = {"clip_worker_walk_1p"};
    if (GetParam().jobs > 1) {
        running.push_back("clip_store_aisle_3p");
    }
    // The unfinished JSON Lines of NAME: a hidden name of the run's own.
    const auto inProgress = [&out](const std::string& name) {
        boost::system::error_code missing;  // until the run makes the folder
        for (fs::directory_iterator entry(out, missing), end; !missing && entry != end; ++entry) {
            if (entry->path().filename().string().rfind("." + name + ".jsonl.partial-", 0) == 0) {
                return entry->path().string();
            }
        }
        return std::string();
    };
    ASSERT_TRUE(pose_test::waitUntil(
        [&] {
            return demo.finished() || std::all_of(running.begin(), running.end(), [&](const std::string& name) {
                       return pose_test::readJsonLines(inProgress(name), true).size() >= 2;
                   });
        },
        std::chrono::seconds(120)));
    ASSERT_FALSE(demo.finished()) << demo.standardError();
    ASSERT_EQ(::kill(demo.pid(), GetParam().signal), 0);
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(60)));

    EXPECT_EQ(demo.exitCode(), 128 + GetParam().signal) << demo.standardError();
    const auto lines = pose_test::linesOf(demo.standardError());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "pose_demo: interrupted");
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"img_astronaut_1p.jsonl", "img_astronaut_1p.mp4"}));
    EXPECT_EQ(pose_test::readJsonLines(out + "/img_astronaut_1p.jsonl").size(), 1u);
    EXPECT_EQ(pose_test::countFrames(out + "/img_astronaut_1p.mp4"), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, ManyInputsInterrupted,
                         ::testing::Values(BatchSignalCase{"SIGINT", SIGINT, 1}, BatchSignalCase{"SIGTERM", SIGTERM, 1},
                                           BatchSignalCase{"SIGINTTwoJobs", SIGINT, 2},
                                           BatchSignalCase{"SIGTERMTwoJobs", SIGTERM, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a many-inputs run leaves: its status, the lines of its failed inputs
// in the order written, the summary without its time, and its output folder.
struct BatchResult {
    int status = -1;
    std::vector<std::string> failures;
    std::string summary;
    std::string folder;
};

BatchResult runBatchInto(const std::string& folder, const std::string& errors, std::vector<std::string> arguments) {
    BatchResult result;
    result.folder = folder;
    arguments.insert(arguments.begin(), {"--output-dir", folder});
    result.status = runPackedDemo(arguments, errors);
    const std::vector<std::string> lines = pose_test::linesOf(pose_test::readFileText(errors));
    for (const std::string& line : lines) {
        if (line.rfind("pose_demo: ", 0) == 0) result.failures.push_back(line);
    }
    if (!lines.empty()) result.summary = lines.back().substr(0, lines.back().find(" in "));
    return result;
}

// A clip that fails (here cut to its first bytes) writes nothing, so the
// picture of its NAME after it takes the NAME, with one worker or two; a
// third input of the NAME is refused because of the picture. Before, the
// picture failed with "would replace those of x.mp4".
TEST(ManyInputs, AFailedInputLeavesItsNameToTheNextOfThatName) {
    pose_test::ScratchDir scratch;
    const std::string in = scratch.file("in");
    fs::create_directory(in);
    pose_test::writeFileText(in + "/x.mp4",
                             pose_test::readFileText(pose_test::mediaPath("clip_store_aisle_3p.mp4")).substr(0, 5000));
    fs::copy_file(pose_test::mediaPath("img_astronaut_1p.png"), in + "/x.png");
    const std::string third = scratch.file("x.jpg");
    fs::copy_file(pose_test::mediaPath("neg_img_cat.png"), third);
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const std::string out = scratch.file(std::string("out") + jobs);
        fs::remove(scratch.file("stderr.txt"));
        const BatchResult result =
            runBatchInto(out, scratch.file("stderr.txt"), {"--quiet", "--jobs", jobs, in, third});
        EXPECT_EQ(result.status, 1);
        ASSERT_EQ(result.failures.size(), 2u);
        EXPECT_EQ(result.failures[0].rfind("pose_demo: " + in + "/x.mp4: ", 0), 0u) << result.failures[0];
        EXPECT_EQ(result.failures[1], "pose_demo: " + third + ": its outputs would replace those of " + in + "/x.png");
        EXPECT_EQ(namesIn(out), (std::vector<std::string>{"x.jsonl"}));
        const auto records = pose_test::readJsonLines(out + "/x.jsonl");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at("width"), 512);  // the picture's
    }
}

// Several inputs at once: every input's outputs, the failure lines in input
// order, the summary, the exit status and the COCO results are those of one
// input after another, whichever worker took which input and finished first.
// The run holds a broken picture first and, last, a second input of a NAME
// an earlier input claimed.
TEST(ManyInputsAtOnce, GiveTheOutputsOfOneInputAfterAnother) {
    pose_test::ScratchDir scratch;
    const std::string errors = scratch.file("stderr.txt");
    const std::string broken = scratch.file("a_broken.png");
    pose_test::writeFileText(broken, "not a picture");
    const std::string twin = scratch.file("neg_img_cat.jpg");
    fs::copy_file(pose_test::mediaPath("neg_img_cat.png"), twin);
    const std::vector<std::string> inputs = {"--", broken, pose_test::sharedPath("media"), twin};
    const auto runWith = [&](const std::string& name, std::vector<std::string> jobs) {
        std::vector<std::string> arguments = {"--output-video", "--coco-json", scratch.file(name + ".json"),
                                              "--max-frames", "30"};
        arguments.insert(arguments.end(), jobs.begin(), jobs.end());
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        return runBatchInto(scratch.file(name), errors, arguments);
    };

    const BatchResult serial = runWith("serial", {"--jobs", "1"});
    EXPECT_EQ(serial.status, 1);
    ASSERT_EQ(serial.failures.size(), 2u);
    EXPECT_EQ(serial.failures[0].rfind("pose_demo: " + broken + ": ", 0), 0u) << serial.failures[0];
    EXPECT_EQ(serial.failures[1].rfind("pose_demo: " + twin + ": its outputs would replace those of ", 0), 0u)
        << serial.failures[1];
    // Every picture and clip of the media folder is done (a clip up to --max-frames), whatever it holds.
    size_t media = 0;
    int frames = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(pose_test::sharedPath("media"))) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".png" && extension != ".mp4") continue;
        ++media;
        frames += extension == ".png" ? 1 : std::min(30, pose_test::countFrames(entry.path().string()));
    }
    EXPECT_EQ(serial.summary, std::to_string(media + 2) + " inputs: " + std::to_string(media) + " done, 2 failed, " +
                                  std::to_string(frames) + " frames");
    const std::vector<std::string> names = namesIn(serial.folder);
    ASSERT_EQ(names.size(), 2 * media);  // its JSON lines and its video or picture

    const struct {
        const char* name;
        std::vector<std::string> jobs;
    } cases[] = {{"TwoJobs", {"--jobs", "2"}}, {"ThreeJobsOneThreadEach", {"--jobs", "3", "--threads", "1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BatchResult together = runWith(c.name, c.jobs);
        EXPECT_EQ(together.status, serial.status);
        EXPECT_EQ(together.failures, serial.failures);
        EXPECT_EQ(together.summary, serial.summary);
        ASSERT_EQ(namesIn(together.folder), names);
        for (const std::string& name : names) {
            const std::string ours = together.folder + "/" + name;
            const std::string theirs = serial.folder + "/" + name;
            // The video shows the measured frame rate, which no two runs share.
            if (fs::path(name).extension() == ".mp4") {
                EXPECT_EQ(pose_test::countFrames(ours), pose_test::countFrames(theirs)) << name;
            } else {
                EXPECT_EQ(pose_test::readFileText(ours), pose_test::readFileText(theirs)) << name;
            }
        }
        for (const char* coco : {".json", ".images.json"}) {
            EXPECT_EQ(pose_test::readFileText(scratch.file(std::string(c.name) + coco)),
                      pose_test::readFileText(scratch.file(std::string("serial") + coco)))
                << coco;
        }
    }

    // --jobs belongs to the many-inputs mode and is at least 1.
    EXPECT_EQ(runPackedDemo({"--jobs", "2", broken}, errors), 2);
    EXPECT_EQ(pose_test::readFileText(errors).rfind("pose_demo: --jobs goes with --output-dir", 0), 0u);
    EXPECT_EQ(runPackedDemo({"--output-dir", scratch.file("none"), "--jobs", "0", broken}, errors), 2);
    EXPECT_EQ(pose_test::readFileText(errors).rfind("pose_demo: --jobs must be from 1 to 1024", 0), 0u);
}

// Warnings of inputs run at once come in input order, each after those of the
// inputs before it, as one input after another would give them: here the first
// input is a long clip cut short (it warns last) and the second a short one.
TEST(ManyInputsAtOnce, WarningsComeInInputOrder) {
    pose_test::ScratchDir scratch;
    const std::string errors = scratch.file("stderr.txt");
    const auto cut = [&](const std::string& clip, std::size_t bytes, const std::string& name) {
        pose_test::Bytes kept = pose_test::readFileBytes(pose_test::mediaPath(clip));
        kept.resize(std::min(kept.size(), bytes));
        pose_test::writeFileBytes(scratch.file(name), kept.data(), kept.size());
        return scratch.file(name);
    };
    const std::string longClip = cut("clip_walkway_crowd.mp4", 500000, "a_long.mp4");
    const std::string shortClip = cut("clip_store_aisle_3p.mp4", 215000, "b_short.mp4");
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const BatchResult run = runBatchInto(scratch.file(std::string("out") + jobs), errors,
                                             {"--quiet", "--jobs", jobs, longClip, shortClip});
        EXPECT_EQ(run.status, 0) << pose_test::readFileText(errors);
        ASSERT_EQ(run.failures.size(), 2u) << pose_test::readFileText(errors);
        EXPECT_EQ(run.failures[0].rfind("pose_demo: warning: " + longClip + " ended after ", 0), 0u) << run.failures[0];
        EXPECT_EQ(run.failures[1].rfind("pose_demo: warning: " + shortClip + " ended after ", 0), 0u)
            << run.failures[1];
    }
}

// An entry of the output folder under a final name that is an input of the
// run, the model or the keys is never written or replaced: the input it
// belongs to fails and the file and the entry stay as they were. An entry
// under a name like an unfinished one is left alone.
struct ReplaceCase {
    const char* name;
    const char* entry;   // in the output folder, for the input x.png
    const char* target;  // what the entry is: a symlink to this file of the scratch folder, or "" for a copy of a clip
    const char* reason;  // the end of the error line; "": the entry is not the run's, the input completes
};

class ManyInputsNeverReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ManyInputsNeverReplace, AnInputTheModelOrTheKeys) {
    const ReplaceCase& c = GetParam();
    pose_test::ScratchDir scratch;
    const std::string out = scratch.file("out");
    fs::create_directory(out);
    const std::string work = E2E_WORK;
    fs::copy_file(work + "/model.bin", scratch.file("model.bin"));
    fs::copy_file(work + "/model.keys", scratch.file("model.keys"));
    fs::permissions(scratch.file("model.keys"), fs::owner_read | fs::owner_write);
    fs::copy_file(pose_test::mediaPath("neg_img_cat.png"), scratch.file("x.png"));
    const std::string entry = out + "/" + c.entry;
    std::vector<std::string> inputs = {scratch.file("x.png")};
    std::string kept;
    if (*c.target != '\0') {
        kept = scratch.file(c.target);
        fs::create_symlink(kept, entry);
    } else {
        kept = entry;
        fs::copy_file(pose_test::mediaPath("clip_corridor_walk_2p.mp4"), entry);
        inputs.push_back(entry);
    }
    const std::string before = pose_test::readFileText(kept);
    const std::string errors = scratch.file("stderr.txt");
    std::vector<std::string> arguments = {
        "--no-window",  "--model", scratch.file("model.bin"), "--keys",       scratch.file("model.keys"),
        "--output-dir", out,       "--output-video",          "--max-frames", "2"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const int status =
        bp::system(bp::exe = POSE_DEMO_BIN, bp::args = arguments, bp::std_out > bp::null, bp::std_err > errors);
    const std::string text = pose_test::readFileText(errors);
    EXPECT_EQ(pose_test::readFileText(kept), before) << "the file must be untouched";
    EXPECT_EQ(fs::is_symlink(entry), *c.target != '\0') << "the entry must stay as it was";
    if (*c.reason == '\0') {
        EXPECT_EQ(status, 0) << text;
        EXPECT_EQ(pose_test::readJsonLines(out + "/x.jsonl").size(), 1u);
        return;
    }
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("pose_demo: " + scratch.file("x.png") + ": its output " + entry + " would replace " + c.reason),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(out + "/x.jsonl") && fs::is_regular_file(fs::symlink_status(out + "/x.jsonl")));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ManyInputsNeverReplace,
    ::testing::Values(ReplaceCase{"FinalNameIsTheKeys", "x.jsonl", "model.keys", "the --keys file"},
                      // Unfinished outputs take fresh names of their own: a leftover entry is not written through.
                      ReplaceCase{"LeftoverUnfinishedNameIsTheModel", ".x.jsonl.part", "model.bin", ""},
                      ReplaceCase{"LeftoverUnfinishedVideoIsTheKeys", ".x.mp4.part", "model.keys", ""},
                      ReplaceCase{"VideoIsTheKeys", "x.mp4", "model.keys", "the --keys file"},
                      ReplaceCase{"VideoIsAnotherInput", "x.mp4", "", "the input"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
