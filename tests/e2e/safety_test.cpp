// Nothing is lost: whole-program runs of pose_demo and pose_model_tool that are
// interrupted by real signals, name an input as an output, hit a full disk or
// read sources and key files that are not what they seem. Each case checks the
// exit status, the one message line and every file afterwards.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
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
using pose_test::ScratchDir;

const std::string kWork = E2E_WORK;
const std::string kModel = kWork + "/model.bin";
const std::string kKeys = kWork + "/model.keys";
const std::string kStill = pose_test::mediaPath("img_astronaut_1p.png");
const std::string kClip = pose_test::mediaPath("clip_store_aisle_3p.mp4");
constexpr int kClipFrames = 67;

// A shell line run in dir; stderr goes to dir/err.txt. Returns the exit status.
int shell(const ScratchDir& dir, const std::string& line) {
    return bp::system(bp::exe = bp::search_path("bash"), bp::args = {"-c", line}, bp::start_dir = dir.path().string(),
                      bp::std_out > dir.file("out.txt"), bp::std_err > dir.file("err.txt"));
}

std::string demoLine(const std::string& arguments) {
    return std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys '" + kKeys + "' " + arguments;
}

std::string toolLine(const std::string& arguments) { return std::string("'") + POSE_MODEL_TOOL + "' " + arguments; }

std::string lastLine(const std::string& text) {
    const auto lines = pose_test::linesOf(text);
    return lines.empty() ? "" : lines.back();
}

std::string bytesOf(const std::string& path) { return pose_test::readFileText(path); }

// Every line of a JSON output is a complete record; returns how many.
std::size_t completeJsonLines(const std::string& path) {
    const std::string text = bytesOf(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "an unfinished last line in " << path;
    return pose_test::readJsonLines(path).size();
}

// ---------------------------------------------------------------- signals

struct SignalCase {
    const char* name;
    int signal;
};

class InterruptedRun : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptedRun, FinalisesEveryOutputAndExitsWith128PlusSignal) {
    const SignalCase& c = GetParam();
    ::setenv("POSE_DEMO_BIN", POSE_DEMO_BIN, 0);  // the runner's program
    ScratchDir dir;
    pose_test::DemoProcess demo(dir.path(),
                                {"--no-window", "--model", kModel, "--keys", kKeys, "--image", kStill, "--max-frames",
                                 "1000000", "--output-video", "o.mp4", "--json", "o.jsonl"},
                                false);
    ASSERT_TRUE(pose_test::waitUntil(
        [&] { return pose_test::readJsonLines(dir.file("o.jsonl"), true).size() >= 3 || demo.finished(); },
        std::chrono::seconds(120)));
    ASSERT_FALSE(demo.finished()) << demo.standardError();
    ASSERT_EQ(::kill(demo.pid(), c.signal), 0);
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(60)));
    EXPECT_EQ(demo.exitCode(), 128 + c.signal);
    EXPECT_EQ(lastLine(demo.standardError()), "pose_demo: interrupted");
    const std::size_t lines = completeJsonLines(dir.file("o.jsonl"));
    EXPECT_GE(lines, 3u);
    EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), static_cast<int>(lines)) << "the video must be finalised";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterruptedRun, BrokenJsonPipeFinalisesTheVideo) {
    ScratchDir dir;
    const int status = shell(dir, demoLine("--no-window --output-video o.mp4 --json /dev/stdout '" + kClip +
                                           "' | head -c 200 >/dev/null; exit ${PIPESTATUS[0]}"));
    EXPECT_EQ(status, 128 + SIGPIPE);
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), "pose_demo: interrupted");
    const int frames = pose_test::countFrames(dir.file("o.mp4"));
    EXPECT_GE(frames, 1);
    EXPECT_LT(frames, kClipFrames);
}

// ---------------------------------------------------------------- overwrites

struct OverwriteCase {
    const char* name;
    std::string command;  // run in a folder holding k.keys (a copy of the keys), m.bin and a link to it
    std::string message;  // the one line, after the program name
    std::string guarded;  // the file that must come through unchanged
};

class OverwriteRefused : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(OverwriteRefused, IsAUsageErrorNamingBothOptionsAndTouchesNothing) {
    const OverwriteCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("k.keys"));
    fs::copy_file(kModel, dir.file("m.bin"));
    fs::create_symlink("k.keys", dir.file("link.keys"));
    fs::create_hard_link(dir.file("m.bin"), dir.file("hard.bin"));
    fs::copy_file(kClip, dir.file("c.mp4"));
    fs::create_symlink("c.mp4", dir.file("v.mp4"));
    const std::string before = bytesOf(dir.file(c.guarded));
    const int status = shell(dir, c.command);
    EXPECT_EQ(status, 2) << bytesOf(dir.file("err.txt"));
    EXPECT_NE(bytesOf(dir.file("err.txt")).find(c.message), std::string::npos) << bytesOf(dir.file("err.txt"));
    EXPECT_EQ(bytesOf(dir.file(c.guarded)), before);
}

const std::string kDemo = std::string("'") + POSE_DEMO_BIN + "' --no-window --model m.bin --keys k.keys ";
const std::string kTool = std::string("'") + POSE_MODEL_TOOL + "' ";
const std::string kIr = " --xml '" + pose_test::irXml() + "' --bin '" + pose_test::irBin() + "'";

INSTANTIATE_TEST_SUITE_P(
    Outputs, OverwriteRefused,
    ::testing::Values(OverwriteCase{"JsonOverKeysThroughSymlink", kDemo + "--json link.keys '" + kClip + "'",
                                    "--json and --keys name the same file", "k.keys"},
                      OverwriteCase{"VideoOverSourceThroughSymlink", kDemo + "--output-video v.mp4 c.mp4",
                                    "--output-video and the video file name the same file", "c.mp4"},
                      OverwriteCase{"JsonOverModelWithDotSlash", kDemo + "--json ./m.bin '" + kClip + "'",
                                    "--json and --model name the same file", "m.bin"},
                      OverwriteCase{"JsonEqualsVideo", kDemo + "--json o.mp4 --output-video ./o.mp4 '" + kClip + "'",
                                    "--json and --output-video name the same file", "k.keys"},
                      OverwriteCase{"PackOverKeys", kTool + "pack --keys k.keys" + kIr + " --out ./link.keys",
                                    "--out and --keys name the same file", "k.keys"},
                      OverwriteCase{"PackSeparateSameOutputs",
                                    kTool + "pack-separate --keys k.keys" + kIr + " --out-xml a.enc --out-bin ./a.enc",
                                    "--out-bin and --out-xml name the same file", "k.keys"},
                      OverwriteCase{"CheckDumpOverModel", kTool + "check --keys k.keys --model m.bin --dump hard.bin",
                                    "--dump and --model name the same file", "m.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- write failures

// A 300 KB file system that a few frames fill up; skipped where none can be mounted.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=300k") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) {
            ::umount(small.path().c_str());
        }
    }
    ScratchDir dir;
    ScratchDir small;
    bool mounted = false;
};

TEST_F(FullDisk, IncompleteVideoIsAFailureAndTheJsonIsStillComplete) {
    for (const char* name : {"o.mp4", "o.avi"}) {
        const std::string video = small.file(name);
        const int status = shell(
            dir, demoLine("--no-window --max-frames 40 --json o.jsonl --output-video '" + video + "' '" + kClip + "'"));
        EXPECT_EQ(status, 1) << name;
        EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))).rfind("pose_demo: cannot write " + video + ": ", 0), 0u)
            << bytesOf(dir.file("err.txt"));
        EXPECT_EQ(completeJsonLines(dir.file("o.jsonl")), 40u);
        fs::remove(video);
    }
}

TEST_F(FullDisk, ToolLeavesNoPartialFile) {
    fs::copy_file(kKeys, dir.file("k.keys"));
    const std::vector<std::string> commands = {
        toolLine("pack --keys k.keys" + kIr + " --out '" + small.file("model.bin") + "'"),
        toolLine("pack-separate --keys k.keys" + kIr + " --out-xml '" + small.file("a") + "' --out-bin '" +
                 small.file("b") + "'"),
    };
    for (const std::string& command : commands) {
        EXPECT_EQ(shell(dir, command), 1) << command;
        EXPECT_NE(bytesOf(dir.file("err.txt")).find("No space left on device"), std::string::npos)
            << bytesOf(dir.file("err.txt"));
        EXPECT_FALSE(fs::exists(small.file("model.bin")));
        EXPECT_FALSE(fs::exists(small.file("b")));
        for (const auto& entry : fs::directory_iterator(small.path().string())) {
            EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
        }
    }
}

TEST(WriteFailure, JsonToAFullDeviceIsReported) {
    ScratchDir dir;
    EXPECT_EQ(shell(dir, demoLine("--no-window --max-frames 2 --json /dev/full '" + kClip + "'")), 1);
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), "pose_demo: cannot write /dev/full");
}

// ---------------------------------------------------------------- sources and displays

struct SourceCase {
    const char* name;
    std::size_t bytesKept;  // of the clip; 0 = whole
    std::string environment;
    std::string options;
    int status;
    std::string line;  // the last stderr line
    int videoFrames;   // -1: no video file may exist
};

class SourceEnd : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceEnd, EndsWithTheRightStatusLineAndOutputs) {
    const SourceCase& c = GetParam();
    ScratchDir dir;
    const std::string clip = dir.file("clip.mp4");
    std::string bytes = bytesOf(kClip);
    if (c.bytesKept != 0) {
        bytes.resize(c.bytesKept);
    }
    std::ofstream(clip, std::ios::binary) << bytes;
    // --quiet: on a slow machine the plain progress line would come last.
    const int status =
        shell(dir, c.environment + " " + demoLine(c.options + " --quiet --output-video o.mp4 --json o.jsonl clip.mp4"));
    EXPECT_EQ(status, c.status) << bytesOf(dir.file("err.txt"));
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), c.line);
    if (c.videoFrames < 0) {
        EXPECT_FALSE(fs::exists(dir.file("o.mp4")));
        EXPECT_FALSE(fs::exists(dir.file("o.jsonl")));
    } else {
        EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), c.videoFrames);
        EXPECT_EQ(completeJsonLines(dir.file("o.jsonl")), static_cast<std::size_t>(c.videoFrames));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceEnd,
    ::testing::Values(
        SourceCase{"NoDisplay", 0, "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "", 1,
                   "pose_demo: no display available; use --no-window for a headless run", -1},
        SourceCase{"NoFrameAtAll", 4000, "", "--no-window", 1, "pose_demo: no frame could be read from clip.mp4", 0},
        SourceCase{"CutInHalf", 215000, "", "--no-window", 0,
                   "pose_demo: warning: clip.mp4 ended after 25 of the 67 frames its header announces (a cut or "
                   "damaged file?)",
                   25},
        SourceCase{"Whole", 0, "", "--no-window", 0, "", kClipFrames}),
    [](const auto& info) { return std::string(info.param.name); });

// Clips of two picture sizes joined without re-encoding: the video library
// keeps the first size and returns the last picture it could convert for the
// rest of the file. The run ends there with a warning, the outputs finalised,
// instead of reporting the people of a stale picture.
TEST(SourceEnd, PictureSizeChangeMidStreamEndsWithAWarning) {
    ScratchDir dir;
    std::ofstream(dir.file("list.txt")) << "file '" << kClip << "'\nfile '"
                                        << pose_test::mediaPath("neg_clip_parking_cars.mp4") << "'\n";
    ASSERT_EQ(shell(dir, "ffmpeg -v error -y -safe 0 -f concat -i list.txt -c copy joined.mp4"), 0)
        << bytesOf(dir.file("err.txt"));
    ASSERT_GT(pose_test::countFrames(dir.file("joined.mp4")), kClipFrames) << "the library reads on past the change";

    const int status = shell(dir, demoLine("--no-window --output-video o.mp4 --json o.jsonl joined.mp4"));
    const std::string errors = bytesOf(dir.file("err.txt"));
    EXPECT_EQ(status, 0) << errors;
    const std::size_t lines = completeJsonLines(dir.file("o.jsonl"));
    EXPECT_EQ(lastLine(errors), "pose_demo: warning: joined.mp4 could not be decoded after frame " +
                                    std::to_string(lines) +
                                    " (its picture size changes mid-stream?); the rest of the file is left out");
    EXPECT_LE(lines, static_cast<std::size_t>(kClipFrames)) << "no frame of the second clip may be reported";
    EXPECT_GE(lines, static_cast<std::size_t>(kClipFrames - 4));
    EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), static_cast<int>(lines));
}

// ---------------------------------------------------------------- key and model files

struct KeyCase {
    const char* name;
    std::string command;  // run in a folder holding open.keys (mode 0644), a FIFO and a directory
    int status;
    std::string line;
};

class KeyAndModelFiles : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyAndModelFiles, GiveOneClearLineAndNeverHang) {
    const KeyCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("open.keys"));
    ::chmod(dir.file("open.keys").c_str(), 0644);
    ASSERT_EQ(::mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);
    fs::create_directory(dir.file("folder.bin"));
    std::ofstream(dir.file("weightless.xml")) << "<?xml version=\"1.0\"?>\n<net name=\"x\" version=\"7\">";
    const int status = shell(dir, "timeout 60 " + c.command);
    EXPECT_EQ(status, c.status) << bytesOf(dir.file("err.txt"));
    const std::string errors = bytesOf(dir.file("err.txt"));
    EXPECT_EQ(lastLine(errors).rfind(c.line, 0), 0u) << errors;
    // No key material, not even its first digits, in any message.
    const std::string keys = bytesOf(kKeys);
    const std::string firstKey = keys.substr(keys.find("zip ") + 4, 16);
    EXPECT_EQ(errors.find(firstKey), std::string::npos);
}

const std::string kOneFrame = " --no-window --max-frames 1 --image '" + kStill + "'";

INSTANTIATE_TEST_SUITE_P(
    Files, KeyAndModelFiles,
    ::testing::Values(KeyCase{"KeysThroughStdin",
                              std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys /dev/stdin" +
                                  kOneFrame + " < '" + kKeys + "' && echo done >&2",
                              0, "done"},
                      KeyCase{"KeysThroughProcessSubstitution",
                              std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys <(cat '" + kKeys +
                                  "')" + kOneFrame + " && echo done >&2",
                              0, "done"},
                      KeyCase{"ModelIsAFifo",
                              std::string("'") + POSE_DEMO_BIN + "' --model fifo.bin --keys open.keys" + kOneFrame, 1,
                              "pose_demo: Fail. Model file \"fifo.bin\" is a pipe (FIFO), not a model file"},
                      KeyCase{"ModelIsADirectory",
                              std::string("'") + POSE_DEMO_BIN + "' --model folder.bin --keys open.keys" + kOneFrame, 1,
                              "pose_demo: Fail. Model file \"folder.bin\" is a directory, not a model file"},
                      KeyCase{"WeightsAreAFifo",
                              std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel +
                                  "' --weights fifo.bin --keys open.keys" + kOneFrame,
                              1, "pose_demo: Fail. Weights file \"fifo.bin\" is a pipe (FIFO), not a model file"},
                      KeyCase{"PlainNetworkWithoutWeights",
                              std::string("'") + POSE_DEMO_BIN + "' --model weightless.xml" + kOneFrame, 1,
                              "pose_demo: Fail. Can't read the plain network: ie_core_read_network: cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFileMode, WarningNamesTheFileAndItsMode) {
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("open.keys"));
    ::chmod(dir.file("open.keys").c_str(), 0644);
    EXPECT_EQ(shell(dir, std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys open.keys" + kOneFrame),
              0);
    EXPECT_EQ(pose_test::linesOf(bytesOf(dir.file("err.txt"))),
              std::vector<std::string>{
                  "pose_demo: warning: key file open.keys is accessible to group or others (mode 0644); chmod 600 it"});
}

// ---------------------------------------------------------------- pose_model_tool input checks

struct ToolCase {
    const char* name;
    std::string command;  // in a folder with k.keys, notes.txt, short.bin and cut.xml (half of each)
    std::string message;
};

class ToolRefuses : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolRefuses, WhatTheEngineRefusesAndLeavesNoOutput) {
    const ToolCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("k.keys"));
    const std::string weights = bytesOf(pose_test::irBin());
    std::ofstream(dir.file("short.bin"), std::ios::binary) << weights.substr(0, weights.size() / 2);
    const std::string xml = bytesOf(pose_test::irXml());
    std::ofstream(dir.file("cut.xml"), std::ios::binary) << xml.substr(0, xml.size() / 2);
    std::ofstream(dir.file("notes.txt")) << "a network description, honestly\n";
    EXPECT_EQ(shell(dir, c.command), 1);
    EXPECT_NE(bytesOf(dir.file("err.txt")).find(c.message), std::string::npos) << bytesOf(dir.file("err.txt"));
    EXPECT_FALSE(fs::exists(dir.file("out.bin")));
}

INSTANTIATE_TEST_SUITE_P(Pack, ToolRefuses,
                         ::testing::Values(ToolCase{"ShortWeights",
                                                    kTool + "pack --keys k.keys --xml '" + pose_test::irXml() +
                                                        "' --bin short.bin --out out.bin",
                                                    "Fail. The engine cannot read this network, so it is not packed"},
                                           ToolCase{"CutDescription",
                                                    kTool + "pack --keys k.keys --xml cut.xml --bin '" +
                                                        pose_test::irBin() + "' --out out.bin",
                                                    "Fail. The engine cannot read this network, so it is not packed"},
                                           ToolCase{"NotXml",
                                                    kTool + "pack --keys k.keys --xml notes.txt --bin '" +
                                                        pose_test::irBin() + "' --out out.bin",
                                                    "Fail. The engine cannot read this network, so it is not packed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
