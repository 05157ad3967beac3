// Options around the frame loop: many inputs, progress, output formats, input
// scale, the limb threshold, camera settings and stream reconnection.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/batch_run.hpp"
#include "demo/demo_options.hpp"
#include "scratch_dir.hpp"

namespace {

using demo::CommandLine;

// Takes the arguments by value because the program name has to be put in front, where argv[0] is
// expected. The array has no terminating null pointer, so the parser must go by the count.
CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "pose_demo");
    return demo::parseCommandLine(static_cast<int>(args.size()), args.data(), nullptr);
}

// Joins the arguments into one text, so that a failed check in a loop names the command line it
// was about.
std::string shown(const std::vector<const char*>& args) {
    std::string text;
    for (const char* arg : args) text += std::string(arg) + " ";
    return text;
}

TEST(ManyInputs, EveryPositionalIsAnInputAndOutputVideoIsAFlag) {
    // Beside --output-dir, --output-video takes no value: the a.mp4 after it becomes the first
    // input and outputVideo stays empty. Options are still read after the inputs have begun, as
    // --max-frames is here.
    const CommandLine line =
        parse({"--no-window", "--output-dir", "out", "--output-video", "a.mp4", "pictures", "--max-frames", "3"});
    const demo::DemoOptions& o = line.options;
    EXPECT_EQ(o.outputDirectory, "out");
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.mp4", "pictures"}));
    EXPECT_TRUE(o.outputVideoPerInput);
    EXPECT_EQ(o.outputVideo, "");
    EXPECT_EQ(o.maxFrames, 3);
    EXPECT_EQ(o.jobs, 1);  // one input after another
    EXPECT_TRUE(line.warnings.empty());

    // The form with an equals sign gives the same folder as a separate argument does.
    const CommandLine withoutVideo = parse({"--no-window", "--output-dir=out", "a.mp4", "--jobs", "3"});
    EXPECT_FALSE(withoutVideo.options.outputVideoPerInput);
    EXPECT_EQ(withoutVideo.options.outputDirectory, "out");
    EXPECT_EQ(withoutVideo.options.jobs, 3);
}

TEST(ManyInputs, SingleInputFormsAreUnchanged) {
    // Without --output-dir the same flag does take the next argument as its file, and the one
    // input goes to source.path instead of the inputs list.
    const CommandLine line = parse({"--no-window", "--output-video", "out.mp4", "clip.mp4"});
    EXPECT_EQ(line.options.outputVideo, "out.mp4");
    EXPECT_EQ(line.options.source.path, "clip.mp4");
    EXPECT_TRUE(line.options.outputDirectory.empty());
    EXPECT_TRUE(line.options.inputs.empty());
}

TEST(ManyInputs, UsageErrors) {
    // The last four lines mix the many-inputs mode with options that name a single output or a
    // single source.
    const std::vector<std::vector<const char*>> bad = {
        {"--output-dir", "out", "a.mp4"},              // a window run
        {"--no-window", "--output-dir", "out"},        // no input
        {"--no-window", "--output-dir", "", "a.mp4"},  // no folder
        {"--no-window", "--output-dir", "out", "--json", "x.jsonl", "a.mp4"},
        {"--no-window", "--output-dir", "out", "--image", "a.png"},
        {"--no-window", "--output-dir", "out", "--camera", "0", "a.mp4"},
        {"--no-window", "--output-dir", "out", "--output-video=x.mp4", "a.mp4"},
    };
    for (const auto& args : bad) {
        EXPECT_THROW(parse(args), demo::UsageError) << shown(args);
    }
}

TEST(ManyInputs, FoldersGiveTheirPicturesAndVideosInNameOrder) {
    pose_test::ScratchDir dir;
    // The names are created out of order and include what must be left out: another file type and
    // names starting with a dot. The capital letters of a.PNG must not keep it from counting as a
    // picture.
    for (const char* name : {"b.mp4", "a.PNG", "c.jpg", "notes.txt", ".hidden.png", ".x.jsonl.part", "z.avi"}) {
        std::ofstream(dir.file(name)) << "x";
    }
    std::filesystem::create_directory(dir.file("sub.png"));  // folders inside are not entered
    // Only a folder is expanded and sorted; the arguments themselves keep their order. Neither
    // single.gif nor missing exists, yet both are passed on without an error at this stage.
    const auto inputs = demo::expandInputs({dir.path().string(), "single.gif", dir.file("missing")});
    std::vector<std::string> paths;
    std::vector<bool> pictures;
    for (const auto& input : inputs) {
        paths.push_back(input.path);
        pictures.push_back(input.picture);
        EXPECT_TRUE(input.error.empty()) << input.path << ": " << input.error;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{dir.file("a.PNG"), dir.file("b.mp4"), dir.file("c.jpg"),
                                               dir.file("z.avi"), "single.gif", dir.file("missing")}));
    // The flag is set for pictures found in a folder. A path given directly keeps false even with
    // a picture's extension, as single.gif shows.
    EXPECT_EQ(pictures, (std::vector<bool>{true, false, true, false, false, false}));
}

TEST(MinLimbs, DefaultIsFiveAndTheRangeIsChecked) {
    EXPECT_EQ(parse({}).options.minLimbs, 5);
    EXPECT_EQ(parse({"--min-limbs", "3"}).options.minLimbs, 3);
    EXPECT_EQ(parse({"--min-limbs", "19"}).options.minLimbs, 19);
    // 0 and 20 lie just outside the accepted range, whose upper end is the 19 above. Text that is
    // no number, or empty, is refused as well.
    for (const char* bad : {"0", "-2", "20", "three", ""}) {
        EXPECT_THROW(parse({"--min-limbs", bad}), demo::UsageError) << bad;
    }
}

TEST(CompleteLimbs, OffUnlessGivenAndTakesNoValue) {
    EXPECT_FALSE(parse({}).options.completeLimbs);
    EXPECT_TRUE(parse({"--complete-limbs"}).options.completeLimbs);
    // A value attached to a plain switch is an error and is not silently ignored.
    EXPECT_THROW(parse({"--complete-limbs=yes"}), demo::UsageError);
}

TEST(Scale, FactorIsReadAndChecked) {
    // 0 means that no scale was given. It cannot be confused with a given one, since "0" itself is
    // refused below.
    EXPECT_EQ(parse({}).options.scale, 0.0f);
    EXPECT_EQ(parse({"--scale", "0.5"}).options.scale, 0.5f);
    // The comparison is exact, so the text has to become the very float 1.3f.
    EXPECT_EQ(parse({"--scale", "1.3"}).options.scale, 1.3f);
    // nan needs its own entry: it compares false with every limit, so a check that only asks
    // whether the value is too small or too large would let it pass.
    for (const char* bad : {"0", "-1", "nan", "inf", "9", "half", ""}) {
        EXPECT_THROW(parse({"--scale", bad}), demo::UsageError) << bad;
    }
}

}  // namespace
