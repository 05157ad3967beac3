// Options that change what the network and the assembly see: --scale, --min-limbs, --complete-limbs and the
// sensitivity thresholds.

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include <boost/process.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "../inference/ir_writer.hpp"
#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"

namespace {

namespace bp = boost::process;

// Result of one runPicture call. frames is filled only when status is 0, so the tests assert
// status before they index frames and print errors as the reason.
struct PictureRun {
    int status;
    std::string errors;
    std::vector<nlohmann::json> frames;
};

// The default model argument of runPicture and the base of each runClip command line. Both files
// must be in E2E_WORK before these tests run.
const std::vector<std::string> kPackedModel = {"--model", std::string(E2E_WORK) + "/model.bin", "--keys",
                                               std::string(E2E_WORK) + "/model.keys"};

// One frame of a shared picture, headless, with the packed model unless model names another.
PictureRun runPicture(const std::string& picture, const std::vector<std::string>& options,
                      const std::vector<std::string>& model = kPackedModel) {
    // Takes the child's JSON and stderr. Both are read into run before the directory object goes
    // out of scope.
    pose_test::ScratchDir dir;
    std::vector<std::string> all = model;
    all.insert(all.end(), {"--no-window", "--quiet", "--image", pose_test::mediaPath(picture), "--max-frames", "1",
                           "--json", dir.file("out.jsonl")});
    // The options follow the last fixed pair, --json and its path, so they cannot come between a
    // flag and its value.
    all.insert(all.end(), options.begin(), options.end());
    PictureRun run;
    // bp::system waits for the child and returns its exit code, so the files are complete when
    // read. The arguments go over as a vector, without a shell, so paths need no quoting.
    run.status = bp::system(bp::exe = POSE_DEMO_BIN, bp::args = all, bp::std_out > bp::null,
                            bp::std_err > dir.file("stderr.txt"));
    run.errors = pose_test::readFileText(dir.file("stderr.txt"));
    // A failed run may leave no usable JSON; skipping the read leaves frames empty and lets the
    // caller's status check report the program's own message.
    if (run.status == 0) {
        run.frames = pose_test::readJsonLines(dir.file("out.jsonl"));
    }
    return run;
}

// Both sides are multiplied and the fraction is dropped, not rounded: 456 x 1.3 = 592.8 gives 592
// and 256 x 1.3 = 332.8 gives 332. The result need not be a multiple of 8.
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
        // The added newline ends the match at the size, so a longer number that merely starts with
        // the expected digits does not pass.
        EXPECT_NE(run.errors.find(std::string(c.input) + "\n"), std::string::npos) << run.errors;
        EXPECT_EQ(run.frames.size(), 1u) << c.input;
    }
}

// The profile's header says how the network ran: backend and the instruction set of its kernels, which a cap in
// ONEDNN_MAX_CPU_ISA lowers.
TEST(Profile, HeaderNamesTheBackendAndTheInstructionSet) {
    ::setenv("ONEDNN_MAX_CPU_ISA", "AVX2", 1);
    // The child inherits the variable, so it must be set before this call. It is unset right
    // after, ahead of the ASSERT, because a failing ASSERT leaves the test at once and later tests
    // would inherit the cap.
    const PictureRun run = runPicture("img_astronaut_1p.png", {"--profile"});
    ::unsetenv("ONEDNN_MAX_CPU_ISA");
    ASSERT_EQ(run.status, 0) << run.errors;
    // One search string spans two lines, so it also checks that the network line directly follows
    // the input size.
    EXPECT_NE(run.errors.find("network input: 456x256\nnetwork: onednn int8 on avx2\n"), std::string::npos)
        << run.errors;
}

TEST(Scale, DefaultScaleGivesTheSameAnswerAsNoScale) {
    const PictureRun plain = runPicture("img_classroom_4p_seated.png", {});
    const PictureRun one = runPicture("img_classroom_4p_seated.png", {"--scale", "1"});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    ASSERT_EQ(one.status, 0) << one.errors;
    // Compares the whole parsed JSON, coordinates and other values included, not just the number
    // of people.
    EXPECT_EQ(plain.frames, one.frames);
}

// The real network's description for an input of width x height: every
// four-dimensional port on the 456x256 grid (or its halvings down to the
// outputs' 57x32) moves to the same fraction of the new size.
std::string resizedNetwork(int width, int height) {
    std::string xml = pose_test::readFileText(pose_test::irXml());
    // Integer division: 128 gives 128, 64, 32 and 16, and 8 gives 8, 4, 2 and 1. Height and width
    // should be multiples of 8; below 8 the smallest grid would become 0.
    const std::map<std::string, int> heights = {
        {"256", height}, {"128", height / 2}, {"64", height / 4}, {"32", height / 8}};
    const std::map<std::string, int> widths = {
        {"456", width}, {"228", width / 2}, {"114", width / 4}, {"57", width / 8}};
    // Matches ports with exactly four dims. Groups 2 and 4 are the height and width; groups 1, 3
    // and 5 are the text around them, kept so that it can be written back unchanged. Ports of any
    // other rank do not match and are copied as plain text.
    const std::regex port(
        R"((<port[^>]*>\s*<dim>\d+</dim>\s*<dim>\d+</dim>\s*<dim>)(\d+)(</dim>\s*<dim>)(\d+)(</dim>\s*</port>))");
    std::string rewritten;
    // Marks the end of the text already copied. Each round copies the gap from here to the match,
    // then the port itself, then moves the mark past it.
    auto last = xml.cbegin();
    for (std::sregex_iterator match(xml.cbegin(), xml.cend(), port), end; match != end; ++match) {
        const auto& m = *match;
        rewritten.append(last, m[0].first);
        const auto h = heights.find(m[2].str());
        const auto w = widths.find(m[4].str());
        // Both sizes must be on the grid. A port with, say, 3x3 as its last two dims is no picture
        // size and is written back as it was.
        if (h == heights.end() || w == widths.end()) {
            rewritten += m[0].str();
        } else {
            rewritten += m[1].str() + std::to_string(h->second) + m[3].str() + std::to_string(w->second) + m[5].str();
        }
        last = m[0].second;
    }
    // The text after the last port; without it the document would be cut off there.
    rewritten.append(last, xml.cend());
    const std::string shape = "shape=\"1,3,256,456\"";
    // The input's shape attribute is no port, so the loop leaves it alone. The attribute must be
    // present: if find returned npos, replace would throw std::out_of_range. Height comes before
    // width here, the reverse of the function's parameters.
    rewritten.replace(rewritten.find(shape), shape.size(),
                      "shape=\"1,3," + std::to_string(height) + "," + std::to_string(width) + "\"");
    return rewritten;
}

// Any network of the layout runs at its own input size, which --scale
// multiplies; before, anything but 456x256 needed --scale to run at all.
TEST(Scale, TheNetworksOwnInputSizeIsTheBase) {
    pose_test::ScratchDir dir;
    const struct {
        int width, height;
        const char* own;
        const char* doubled;
    } cases[] = {{224, 128, "network input: 224x128", "network input: 448x256"},
                 {8, 8, "network input: 8x8", "network input: 16x16"}};
    for (const auto& c : cases) {
        const std::string stem = dir.file("net" + std::to_string(c.width));
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the program starts.
        std::ofstream(stem + ".xml") << resizedNetwork(c.width, c.height);
        // The weights are reused unchanged, linked under the same stem as the .xml; only the .xml
        // is passed to the program.
        boost::filesystem::create_symlink(pose_test::irBin(), stem + ".bin");
        // Scale 1 must keep the network's own size and scale 2 must double it: 224x128 becomes
        // 448x256, and 8x8 becomes 16x16.
        for (const auto& [scale, input] : {std::pair{"1", c.own}, std::pair{"2", c.doubled}}) {
            const PictureRun run =
                runPicture("img_astronaut_1p.png", {"--profile", "--scale", scale}, {"--model", stem + ".xml"});
            ASSERT_EQ(run.status, 0) << input << ": " << run.errors;
            EXPECT_NE(run.errors.find(std::string(input) + "\n"), std::string::npos) << run.errors;
            EXPECT_EQ(run.frames.size(), 1u) << input;
        }
        // Without --scale the size must be the same as with --scale 1.
        const PictureRun own = runPicture("img_astronaut_1p.png", {"--profile"}, {"--model", stem + ".xml"});
        EXPECT_NE(own.errors.find(std::string(c.own) + "\n"), std::string::npos) << own.errors;
    }
}

// A network whose input takes channels colour pictures do not have: the
// model check and the program refuse it alike, at load.
TEST(InputChannels, CheckAndProgramAgree) {
    pose_test::ScratchDir dir;
    for (const int channels : {1, 3, 4}) {
        engine_test::IrWriter ir(10);
        const int input = ir.input("data", {1, channels, 8, 8});
        // Each output is a single 1x1 convolution straight from the input. Its weights hold maps x
        // channels values, 19 x 3 = 57 and 38 x 3 = 114 for colour, so the graph is consistent at
        // every channel count tried and only that count can be the ground for refusal.
        for (const auto& [name, maps] : {std::pair{"Mconv7_stage2_L2", 19}, std::pair{"Mconv7_stage2_L1", 38}}) {
            const int weights = ir.constant(std::string(name) + "/w", "f32", {maps, channels, 1, 1},
                                            std::vector<double>(static_cast<std::size_t>(maps * channels), 0.01));
            ir.result(ir.op("Convolution", name,
                            {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
                            {input, weights}, {1, maps, 8, 8}));
        }
        // Written after the loop above, once both convolutions and their weights are in ir.
        const std::string stem = dir.file("c" + std::to_string(channels));
        std::ofstream(stem + ".xml") << ir.xml();
        std::ofstream(stem + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(ir.weights.data()), static_cast<std::streamsize>(ir.weights.size()));
        const int check = bp::system(bp::exe = POSE_MODEL_TOOL, bp::args = {"check", "--model", stem + ".xml"},
                                     bp::std_out > bp::null, bp::std_err > dir.file("check.txt"));
        const PictureRun run = runPicture("img_astronaut_1p.png", {}, {"--model", stem + ".xml"});
        // Both programs must give this same sentence; only the program name in front differs.
        const std::string refusal =
            "The network's input takes " + std::to_string(channels) + " channels, not the 3 of a colour picture";
        const std::string checkErrors = pose_test::readFileText(dir.file("check.txt"));
        if (channels == 3) {
            EXPECT_EQ(check, 0) << checkErrors;
            EXPECT_EQ(run.status, 0) << run.errors;
        } else {
            EXPECT_EQ(check, 1);
            EXPECT_EQ(checkErrors, "pose_model_tool: " + refusal + "\n");
            EXPECT_EQ(run.status, 1);
            // Equality rather than a search: the refusal must be all that is written to stderr.
            EXPECT_EQ(run.errors, "pose_demo: " + refusal + "\n");
        }
    }
}

// The value of a keypoint's "type" in the JSON output that marks a neck.
constexpr int kNeck = 5;

// The group picture: three people seen to the waist, only the left one showing her elbows.
TEST(MinLimbs, ThreeFindsTheUpperBodyPeopleTheDefaultLeavesOut) {
    // Boxes as x, y, width, height in picture pixels. contains leaves out the right and bottom
    // edges, so x = 140 belongs to the second box and not the first. The second and third overlap
    // from x = 290 to 299, where the loop below takes the first unclaimed one.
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
                    // Claiming and placing happen together, which also ends the loop. A second
                    // neck in a box already claimed finds no place and fails the check, so one
                    // person reported as two is caught.
                    if (!claimed[r] && people[r].contains(neck)) claimed[r] = placed = true;
                }
                EXPECT_TRUE(placed) << "neck at " << neck << " on nobody, or on someone twice";
            }
        }
    }
}

// Joints summed over all people in the frame, used to show that lower thresholds add joints and
// not only regroup them.
std::size_t keypointCount(const nlohmann::json& frame) {
    std::size_t count = 0;
    for (const auto& person : frame.at("people")) count += person.at("keypoints").size();
    return count;
}

// The aisle picture: the default finds one of its three people. The stated
// defaults are the default exactly; each lower threshold on its own finds a
// second person (the one seen from behind).
TEST(Sensitivity, ThresholdsReachTheAssembly) {
    const PictureRun plain = runPicture("img_store_aisle_3p_occl_edgecut.png", {});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    ASSERT_EQ(plain.frames.size(), 1u);
    // The cases below are measured against this single person, so the test stops here if the
    // baseline differs.
    ASSERT_EQ(plain.frames[0].at("people").size(), 1u) << plain.frames[0].dump();
    const struct {
        std::vector<std::string> options;
        std::size_t people;
    } cases[] = {
        {{"--peak-threshold", "0.3", "--limb-threshold", "0.2"}, 1},
        {{"--peak-threshold", "0.1"}, 2},
        {{"--limb-threshold", "0.05"}, 2},
        {{"--peak-threshold", "0.1", "--limb-threshold", "0.05"}, 2},
        {{"--accurate"}, 2},
    };
    for (const auto& c : cases) {
        const PictureRun run = runPicture("img_store_aisle_3p_occl_edgecut.png", c.options);
        ASSERT_EQ(run.status, 0) << run.errors;
        ASSERT_EQ(run.frames.size(), 1u);
        EXPECT_EQ(run.frames[0].at("people").size(), c.people) << c.options[0];
        // The preset must equal both thresholds at 0.1, in every value of the output and not just
        // in the number of people.
        if (c.options[0] == std::string("--accurate")) {
            EXPECT_EQ(run.frames, runPicture("img_store_aisle_3p_occl_edgecut.png",
                                             {"--peak-threshold", "0.1", "--limb-threshold", "0.1"})
                                      .frames)
                << "what the preset stands for";
        }
        // A case that expects one person states the defaults, so its output must match the plain
        // run exactly; the others must have more joints in total.
        if (c.people == 1) {
            EXPECT_EQ(run.frames, plain.frames) << "the stated defaults";
        } else {
            EXPECT_GT(keypointCount(run.frames[0]), keypointCount(plain.frames[0])) << c.options[0];
        }
    }
}

// One scale, or the same scale twice, is the plain run exactly; the mirrored
// run finds the aisle's second person (seen from behind), a second scale
// changes the answer.
TEST(Views, MirrorAndScalesReachTheNetwork) {
    const PictureRun plain = runPicture("img_store_aisle_3p_occl_edgecut.png", {});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    ASSERT_EQ(plain.frames.size(), 1u);
    // "1,1" puts the same scale in twice, and combining the two results must not shift any value
    // in the output.
    for (const char* same : {"1", "1,1"}) {
        const PictureRun run = runPicture("img_store_aisle_3p_occl_edgecut.png", {"--scales", same});
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.frames, plain.frames) << same;
    }
    const PictureRun flipped = runPicture("img_store_aisle_3p_occl_edgecut.png", {"--flip"});
    ASSERT_EQ(flipped.status, 0) << flipped.errors;
    ASSERT_EQ(flipped.frames.size(), 1u);
    EXPECT_EQ(flipped.frames[0].at("people").size(), 2u) << flipped.frames[0].dump();
    const PictureRun scaled = runPicture("img_store_aisle_3p_occl_edgecut.png", {"--scales", "1,1.5", "--profile"});
    ASSERT_EQ(scaled.status, 0) << scaled.errors;
    // With two scales the header gives the size of the first, 456x256, not the 684x384 of the 1.5
    // scale.
    EXPECT_NE(scaled.errors.find("network input: 456x256\n"), std::string::npos)
        << "the first scale's" << scaled.errors;
    EXPECT_NE(scaled.frames, plain.frames);
}

// Completion only adds joints: everyone the default finds is still there with
// every joint in place, on its own and beside --min-limbs.
TEST(CompleteLimbs, AddsToWhatTheDefaultFindsAndRemovesNothing) {
    // The first element spells out its type because the loop deduces the element type from it;
    // bare braces have none.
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
        // People are compared by index below, so the counts must match and both runs must list
        // people in the same order.
        ASSERT_EQ(before.size(), after.size()) << completed.frames[0].dump();
        for (std::size_t p = 0; p < before.size(); ++p) {
            for (const auto& keypoint : before[p].at("keypoints")) {
                bool found = false;
                // Compares whole keypoint objects, so a joint that moved or changed any value
                // counts as lost. The search covers the whole list because added joints may shift
                // positions.
                for (const auto& other : after[p].at("keypoints")) found = found || other == keypoint;
                EXPECT_TRUE(found) << "person " << p << " lost " << keypoint.dump();
            }
        }
    }
}

}  // namespace

namespace {

// Result of one runClip call. json stays raw text so that two runs can be compared byte for byte.
struct ClipRun {
    int status;
    std::string errors;
    std::string json;
};

// A shared clip, headless, with the packed model and the given options.
ClipRun runClip(const std::string& clip, const std::vector<std::string>& options) {
    pose_test::ScratchDir dir;
    std::vector<std::string> all = kPackedModel;
    all.insert(all.end(),
               {"--no-window", "--quiet", "--profile", "--json", dir.file("out.jsonl"), pose_test::mediaPath(clip)});
    // Inserts before the last element, so the clip's path stays the final argument, after all
    // options.
    all.insert(all.end() - 1, options.begin(), options.end());
    ClipRun run;
    run.status = bp::system(bp::exe = POSE_DEMO_BIN, bp::args = all, bp::std_out > bp::null,
                            bp::std_err > dir.file("stderr.txt"));
    run.errors = pose_test::readFileText(dir.file("stderr.txt"));
    // Read whatever the status; the caller then reaches its status check and prints errors even
    // when there is no output.
    run.json = pose_test::readFileTextOrEmpty(dir.file("out.jsonl"));
    return run;
}

// Video frames go through the network two at a time unless --threads is
// given: the answers, the ids and the frame count are those of one at a time.
TEST(FramesInFlight, TwoAtATimeGiveTheAnswersOfOneAtATime) {
    const std::string inFlight = "frames in the network at once: 2";
    const struct {
        const char* clip;
        std::vector<std::string> options;
    } cases[] = {
        {"clip_store_aisle_3p.mp4", {}},
        {"clip_store_aisle_3p.mp4", {"--tracker", "memory"}},
        {"clip_corridor_walk_2p.mp4", {"--max-frames", "7"}},
    };
    for (const auto& c : cases) {
        const ClipRun two = runClip(c.clip, c.options);
        std::vector<std::string> oneOptions = c.options;
        // Giving --threads at all is what turns frames in flight off; the 2 here is not a number
        // of frames.
        oneOptions.insert(oneOptions.end(), {"--threads", "2"});
        const ClipRun one = runClip(c.clip, oneOptions);
        ASSERT_EQ(two.status, 0) << two.errors;
        ASSERT_EQ(one.status, 0) << one.errors;
        // With one hardware thread, or 0 when the count is unknown, the line is not required; the
        // answers are still compared.
        if (std::thread::hardware_concurrency() >= 2) {
            EXPECT_NE(two.errors.find(inFlight), std::string::npos) << two.errors;
        }
        EXPECT_EQ(one.errors.find(inFlight), std::string::npos) << one.errors;
        // Two empty outputs would compare equal below, so this rules that out.
        EXPECT_FALSE(two.json.empty());
        EXPECT_EQ(two.json, one.json) << c.clip;
    }
    // Seven is odd on purpose for pairs: three pairs and one frame. Running a full fourth pair
    // would make the cnn count 8 while the output still had 7 lines, so both numbers are checked.
    const ClipRun limited = runClip("clip_corridor_walk_2p.mp4", {"--max-frames", "7"});
    EXPECT_EQ(pose_test::linesOf(limited.json).size(), 7u);
    EXPECT_TRUE(std::regex_search(limited.errors, std::regex("\ncnn +7 ")))
        << "the network ran on the frames written only\n"
        << limited.errors;
}

}  // namespace
