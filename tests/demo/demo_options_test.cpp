#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/demo_options.hpp"
#include "demo/video_output.hpp"

namespace {

using demo::Action;
using demo::CommandLine;
using demo::FrameSource;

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
    EXPECT_EQ(line.options.keys, "");
    EXPECT_TRUE(line.options.window);
    EXPECT_EQ(line.options.maxFrames, 0);
    EXPECT_TRUE(line.warnings.empty());
}

TEST(CommandLine, FirstPositionalIsTheVideoAndExtrasAreWarnedAbout) {
    const CommandLine line = parse({"clip.mp4", "more", "extra"});
    EXPECT_EQ(line.options.source.kind, FrameSource::Kind::VideoFile);
    EXPECT_EQ(line.options.source.path, "clip.mp4");
    ASSERT_EQ(line.warnings.size(), 1u);
    EXPECT_NE(line.warnings[0].find("more extra"), std::string::npos);
    EXPECT_EQ(line.warnings[0].find('\n'), std::string::npos);
}

TEST(CommandLine, ReadsEveryOption) {
    const CommandLine line =
        parse({"--camera", "2", "--model", "m.xml", "--weights", "w.bin", "--keys", "k.keys", "--no-window",
               "--max-frames", "50", "--output-video", "out.AVI", "--json", "out.jsonl", "--profile"},
              "from-environment");
    const demo::DemoOptions& o = line.options;
    EXPECT_EQ(o.source.kind, FrameSource::Kind::Camera);
    EXPECT_EQ(o.source.camera, 2);
    EXPECT_EQ(o.model, "m.xml");
    EXPECT_EQ(o.weights, "w.bin");
    EXPECT_EQ(o.keys, "k.keys");
    EXPECT_FALSE(o.window);
    EXPECT_EQ(o.maxFrames, 50);
    EXPECT_EQ(o.outputVideo, "out.AVI");
    EXPECT_EQ(o.json, "out.jsonl");
    EXPECT_TRUE(o.profile);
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
    for (const char* option : {"--camera", "--image", "--model", "--weights", "--keys", "--no-window", "--max-frames",
                               "--output-video", "--json", "--profile", "--help", "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

TEST(CommandLine, UsageErrors) {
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
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const char* arg : args) {
            shown += std::string(arg) + " ";
        }
        EXPECT_THROW(parse(args), demo::UsageError) << shown;
    }
}

TEST(OutputVideo, FourccFollowsTheExtension) {
    EXPECT_EQ(demo::fourccForPath("a/b.mp4"), cv::VideoWriter::fourcc('m', 'p', '4', 'v'));
    EXPECT_EQ(demo::fourccForPath("b.MP4"), cv::VideoWriter::fourcc('m', 'p', '4', 'v'));
    EXPECT_EQ(demo::fourccForPath("b.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    EXPECT_EQ(demo::fourccForPath("dir.mp4/b"), 0);
}

}  // namespace
