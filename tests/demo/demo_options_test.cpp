/*
 * Checks how command-line words become the demo's settings: which values are accepted, which
 * defaults fill the gaps, what only earns a warning and what throws demo::UsageError. Most tests
 * pass a word list through the local parse helper to demo::parseCommandLine and read the returned
 * action, options and warnings. The key path that would come from the environment is passed as a
 * plain argument, so the tests share no process state and can run in any order. The table-driven
 * tests use non-fatal checks, so one bad row doesn't hide the others. Frame-rate and codec
 * selection are called directly, without a command line.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/demo_options.hpp"
#include "demo/output/video_output.hpp"

namespace {

using demo::Action;
using demo::CommandLine;
using demo::FrameSource;

// Takes args by value because it puts the program name in front, where argv[0] belongs; tests then
// list only the words a user would type. The array has no null pointer after its last entry, so
// the parser has to go by the count. A null keys stands for an environment that names no key file.
CommandLine parse(std::vector<const char*> args, const char* keys = nullptr) {
    args.insert(args.begin(), "pose_demo");
    return demo::parseCommandLine(static_cast<int>(args.size()), args.data(), keys);
}

TEST(CommandLine, NoArgumentsOpenCameraZeroWithTheDefaultModel) {
    const CommandLine line = parse({});
    EXPECT_EQ(line.action, Action::Run);
    EXPECT_EQ(line.options.source.kind, FrameSource::Kind::Camera);
    EXPECT_EQ(line.options.source.camera, 0);
    EXPECT_EQ(line.options.model, "model.bin");
    EXPECT_EQ(line.options.weights, "");
    // The null keys pointer has to come out as an empty string.
    EXPECT_EQ(line.options.keys, "");
    EXPECT_TRUE(line.options.window);
    EXPECT_EQ(line.options.maxFrames, 0);
    EXPECT_TRUE(line.warnings.empty());
}

TEST(CommandLine, OnePositionalIsTheVideoAndMoreNeedAnOutputFolder) {
    const CommandLine line = parse({"clip.mp4"});
    EXPECT_EQ(line.options.source.kind, FrameSource::Kind::VideoFile);
    EXPECT_EQ(line.options.source.path, "clip.mp4");
    EXPECT_TRUE(line.warnings.empty());
    // Running the first alone would drop the others without a word.
    EXPECT_THROW(parse({"clip.mp4", "more", "extra"}), demo::UsageError);
}

// After -- every word is an input, even one that looks like an option.
TEST(CommandLine, DoubleDashEndsTheOptions) {
    const CommandLine single = parse({"--no-window", "--", "-lead.mp4"});
    EXPECT_EQ(single.options.source.path, "-lead.mp4");
    // With --output-dir the bare words are collected in options.inputs, in the order given,
    // instead of filling source.path as the single input above does.
    const CommandLine many = parse({"--no-window", "--output-dir", "out", "--", "-lead.png", "--output-video"});
    EXPECT_EQ(many.options.inputs, (std::vector<std::string>{"-lead.png", "--output-video"}));
    // The word --output-video was taken as an input's name, so it must not also switch on a video
    // per input.
    EXPECT_FALSE(many.options.outputVideoPerInput);
    // An --output-dir after -- is an input's name, not the many-inputs mode.
    EXPECT_THROW(parse({"--no-window", "--", "a.png", "--output-dir"}), demo::UsageError);
}

TEST(CommandLine, ReadsEveryOption) {
    // Camera 2, no window and 50 frames differ from the defaults checked above, so an option that
    // is read but not stored shows up. The tracker, threshold, flip and scale options have tests
    // of their own below.
    const CommandLine line =
        parse({"--camera",  "2",           "--model",      "m.xml",  "--weights",      "w.bin",   "--keys",
               "k.keys",    "--no-window", "--max-frames", "50",     "--output-video", "out.AVI", "--json",
               "out.jsonl", "--profile",   "--backend",    "opencv", "--threads",      "1"},
              "from-environment");
    const demo::DemoOptions& o = line.options;
    EXPECT_EQ(o.source.kind, FrameSource::Kind::Camera);
    EXPECT_EQ(o.source.camera, 2);
    EXPECT_EQ(o.model, "m.xml");
    EXPECT_EQ(o.weights, "w.bin");
    // The option wins over the "from-environment" value passed beside it.
    EXPECT_EQ(o.keys, "k.keys");
    EXPECT_FALSE(o.window);
    EXPECT_EQ(o.maxFrames, 50);
    // An upper-case extension is accepted, and the path keeps its spelling.
    EXPECT_EQ(o.outputVideo, "out.AVI");
    EXPECT_EQ(o.json, "out.jsonl");
    EXPECT_TRUE(o.profile);
    EXPECT_EQ(o.backend, "opencv");
    EXPECT_EQ(o.threads, 1);
}

TEST(CommandLine, KeysDefaultToTheEnvironmentAndImageIsASource) {
    const CommandLine line = parse({"--image", "still.png"}, "/etc/pose/model.keys");
    EXPECT_EQ(line.options.keys, "/etc/pose/model.keys");
    EXPECT_EQ(line.options.source.kind, FrameSource::Kind::StillImage);
    EXPECT_EQ(line.options.source.path, "still.png");
}

TEST(CommandLine, HelpAndVersion) {
    EXPECT_EQ(parse({"-h"}).action, Action::Help);
    EXPECT_EQ(parse({"--help"}).action, Action::Help);
    EXPECT_EQ(parse({"--version"}).action, Action::Version);
    const std::string usage = demo::usageText();
    // A plain text search, enough to notice an option that was dropped from the help; a new option
    // needs its name added here.
    for (const char* option :
         {"--camera",     "--image",        "--model",  "--weights",        "--keys",           "--no-window",
          "--max-frames", "--output-video", "--json",   "--profile",        "--tracker",        "--track-memory",
          "--backend",    "--threads",      "--jobs",   "--peak-threshold", "--limb-threshold", "--flip",
          "--scales",     "--help",         "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

TEST(CommandLine, UsageErrors) {
    // Each row is one whole command line that must be refused. Numeric rows sit just outside the
    // accepted range: 0.009 where 0.01 passes as a peak threshold, 0.04 where 0.05 passes in a
    // scale list, five scales where four pass. The nan rows matter because NaN compares false with
    // both bounds, so a check that only asks "below the minimum or above the maximum" would let it
    // through.
    const std::vector<std::vector<const char*>> bad = {
        {"--bogus"},
        {"--camera"},
        {"--camera", "x"},
        {"--camera", "-1"},
        {"--max-frames", "0"},
        {"--max-frames", "ten"},
        {"--output-video", "out.mkv"},
        {"--output-video", "noextension"},
        {"--json", ""},
        {"--camera", "1", "clip.mp4"},
        {"--image", "a.png", "--camera", "0"},
        {"--no-window=yes"},
        {"--tracker", "kalman"},
        {"--tracker", ""},
        {"--tracker"},
        {"--tracker", "memory", "--track-memory", "-1"},
        {"--tracker", "memory", "--track-memory", "half"},
        {"--backend", "gpu"},
        {"--backend"},
        {"--threads", "0"},
        {"--threads", "two"},
        // Several inputs at once only with an output folder, and at least one.
        {"--jobs", "2", "clip.mp4"},
        {"--no-window", "--output-dir", "out", "--jobs", "0", "a.png"},
        {"--no-window", "--output-dir", "out", "--jobs", "-2", "a.png"},
        {"--no-window", "--output-dir", "out", "--jobs", "two", "a.png"},
        // Only whole option names: a prefix is no abbreviation.
        {"--mod", "m.bin", "clip.mp4"},
        {"--key", "k.keys", "clip.mp4"},
        {"--js", "o.jsonl", "clip.mp4"},
        {"--no-window", "--output-d", "out", "a.png", "b.png"},
        {"--scale", "1e-9"},
        {"--scale", "0.04"},
        {"--scale", "6"},
        {"--scale", "nan"},
        {"--peak-threshold", "0"},
        {"--peak-threshold", "0.009"},
        {"--peak-threshold", "1.01"},
        {"--peak-threshold", "-0.3"},
        {"--peak-threshold", "nan"},
        {"--peak-threshold", "low"},
        {"--peak-threshold"},
        {"--limb-threshold", "-0.01"},
        {"--limb-threshold", "1.5"},
        {"--limb-threshold", "nan"},
        {"--limb-threshold", "inf"},
        {"--limb-threshold"},
        {"--scales", ""},
        {"--scales", "1,"},
        {"--scales", ",1"},
        {"--scales", "1,,2"},
        {"--scales", "1;2"},
        {"--scales", "1, 2"},
        {"--scales", "1,0.04"},
        {"--scales", "1,6"},
        {"--scales", "1,nan"},
        {"--scales", "1,2x"},
        {"--scales", "1,1,1,1,1"},
        {"--scales", "1,2", "--scale", "1"},
        {"--flip=yes"},
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const char* arg : args) {
            shown += std::string(arg) + " ";
        }
        // The joined words name the failing row, as the exception check alone would not.
        EXPECT_THROW(parse(args), demo::UsageError) << shown;
    }
}

// The standard thresholds unless asked; the bounds themselves are allowed.
TEST(CommandLine, SensitivityThresholds) {
    const demo::DemoOptions standard = parse({}).options;
    // Compared without tolerance, as a double here and a float below. A peak threshold that went
    // through float on the way would fail, since 0.3f widened to double is not 0.3.
    EXPECT_EQ(standard.peakThreshold, 0.3);
    EXPECT_EQ(standard.limbThreshold, 0.2f);
    // Apart from the last row, each sets one threshold and expects the other to stay at its
    // standard value. The last sets both, in the --name=value form.
    const struct {
        std::vector<const char*> args;
        double peak;
        float limb;
    } cases[] = {
        {{"--peak-threshold", "0.1"}, 0.1, 0.2f},
        {{"--peak-threshold", "0.01"}, 0.01, 0.2f},
        {{"--peak-threshold", "1"}, 1.0, 0.2f},
        {{"--limb-threshold", "0.05"}, 0.3, 0.05f},
        {{"--limb-threshold", "0"}, 0.3, 0.0f},
        {{"--limb-threshold", "1"}, 0.3, 1.0f},
        {{"--peak-threshold=0.15", "--limb-threshold=0.1"}, 0.15, 0.1f},
    };
    for (const auto& c : cases) {
        const demo::DemoOptions o = parse(c.args).options;
        EXPECT_EQ(o.peakThreshold, c.peak) << c.args[0];
        EXPECT_EQ(o.limbThreshold, c.limb) << c.args[0];
    }
}

// The preset sets the thresholds; an option given beside it wins, in either order.
TEST(CommandLine, AccuratePreset) {
    // The second row overrides only the peak, so the limb value still comes from the preset. The
    // third puts the option before the preset, which would lose 0.05 if the preset simply
    // overwrote what was already read.
    const struct {
        std::vector<const char*> args;
        double peak;
        float limb;
    } cases[] = {
        {{"--accurate"}, 0.1, 0.1f},
        {{"--accurate", "--peak-threshold", "0.2"}, 0.2, 0.1f},
        {{"--limb-threshold", "0.05", "--accurate"}, 0.1, 0.05f},
    };
    for (const auto& c : cases) {
        const demo::DemoOptions o = parse(c.args).options;
        EXPECT_EQ(o.peakThreshold, c.peak) << c.args.size();
        EXPECT_EQ(o.limbThreshold, c.limb) << c.args.size();
        // The preset touches the thresholds only; flipping and extra scales remain separate
        // choices.
        EXPECT_FALSE(o.flip);
        EXPECT_TRUE(o.scales.empty());
    }
    EXPECT_NE(demo::usageText().find("--accurate"), std::string::npos);
    // The help spells out the preset's values, so changing them means changing this text and the
    // rows above together.
    EXPECT_NE(demo::usageText().find("--peak-threshold 0.1 --limb-threshold 0.1"), std::string::npos);
}

TEST(CommandLine, FlipAndScales) {
    const demo::DemoOptions standard = parse({}).options;
    EXPECT_FALSE(standard.flip);
    EXPECT_TRUE(standard.scales.empty());
    EXPECT_TRUE(parse({"--flip"}).options.flip);
    // The list is kept as typed: not sorted, and with repeats left in, as 1.5 appears twice in the
    // last row. The third row holds both ends of the allowed range.
    const struct {
        const char* list;
        std::vector<float> scales;
    } cases[] = {
        {"1", {1.0f}},
        {"1,0.75,1.25", {1.0f, 0.75f, 1.25f}},
        {"0.05,5", {0.05f, 5.0f}},
        {"1.5,1,1.5,2", {1.5f, 1.0f, 1.5f, 2.0f}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse({"--scales", c.list}).options.scales, c.scales) << c.list;
    }
}

TEST(CommandLine, TrackerChoice) {
    EXPECT_EQ(parse({}).options.tracker, demo::TrackerKind::Frame);
    EXPECT_EQ(parse({"--tracker", "frame"}).options.tracker, demo::TrackerKind::Frame);

    const CommandLine memory = parse({"--tracker", "memory"});
    EXPECT_EQ(memory.options.tracker, demo::TrackerKind::Memory);
    EXPECT_EQ(memory.options.trackMemory, -1);  // left to the source's frame rate
    EXPECT_TRUE(memory.warnings.empty());

    // Zero is a real memory length, distinct from -1, which marks the option as not given. A typed
    // -1 is refused in UsageErrors, so the two can't be confused.
    const CommandLine zero = parse({"--tracker", "memory", "--track-memory", "0"});
    EXPECT_EQ(zero.options.trackMemory, 0);
    EXPECT_TRUE(zero.warnings.empty());

    // A memory length for the tracker that has none is a mistake worth a line.
    const CommandLine unused = parse({"--track-memory", "9"});
    // The memory length alone doesn't switch trackers; it only produces the warning.
    EXPECT_EQ(unused.options.tracker, demo::TrackerKind::Frame);
    // Fatal on purpose: the next line indexes warnings[0], which must exist.
    ASSERT_EQ(unused.warnings.size(), 1u);
    EXPECT_NE(unused.warnings[0].find("--tracker memory"), std::string::npos);
}

// Half a second of frames, rounded up; 30 frames per second stands in for a
// rate that is missing or not believable.
TEST(CommandLine, DefaultTrackMemoryIsHalfASecond) {
    // For example, 15 / 2 = 7.5 gives 8, 12.5 / 2 = 6.25 gives 7, and 0.5 / 2 = 0.25 still gives
    // 1. Zero, negative, NaN, infinite and absurdly high rates all give 15, the result for 30. The
    // rows don't fix where a high rate stops being believable, only that 60 is and 1e9 is not.
    const struct {
        double rate;
        int frames;
    } cases[] = {{15.0, 8}, {12.0, 6}, {12.5, 7},   {30.0, 15},         {29.97, 15},    {60.0, 30}, {1.0, 1},
                 {0.5, 1},  {0.0, 15}, {-25.0, 15}, {std::nan(""), 15}, {HUGE_VAL, 15}, {1e9, 15}};
    for (const auto& c : cases) {
        EXPECT_EQ(demo::defaultTrackMemory(c.rate), c.frames) << c.rate;
    }
}

TEST(OutputVideo, FourccFollowsTheExtension) {
    EXPECT_EQ(demo::fourccForPath("a/b.mp4"), cv::VideoWriter::fourcc('m', 'p', '4', 'v'));
    EXPECT_EQ(demo::fourccForPath("b.MP4"), cv::VideoWriter::fourcc('m', 'p', '4', 'v'));
    EXPECT_EQ(demo::fourccForPath("b.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    // The dot belongs to the folder, so the file has no extension and the result is 0, meaning no
    // codec.
    EXPECT_EQ(demo::fourccForPath("dir.mp4/b"), 0);
}

}  // namespace
