// Whole-program runs of pose_demo on the real network (packed and enciphered by
// the e2e_prepare_model fixture) and the shared media.

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "instruction_set_cap.hpp"
#include "json_lines.hpp"
#include "program_runner.hpp"
#include "shared_paths.hpp"
#include "video_frames.hpp"

namespace {

using nlohmann::json;

constexpr int kNeck = 5;  // JointType of the neck, which every skeleton holds

// One finished run of pose_demo.
struct DemoRun {
    std::string folder;  // its working folder, where relative outputs land
    int exitCode = -1;
    std::string errors;  // its standard error

    std::string file(const std::string& name) const { return folder + "/" + name; }
};

// Runs pose_demo headless with the packed model, in a folder of its own under
// the work folder (tests run in parallel), and waits for it.
DemoRun runDemo(const std::string& name, const std::vector<std::string>& arguments) {
    const std::string work = E2E_WORK;
    DemoRun run;
    // A test registered once per instruction-set cap runs beside itself: each cap has a folder of its own.
    const std::string cap = pose_test::instructionSetCap();
    run.folder = work + "/" + name + (cap.empty() ? "" : "." + cap);
    boost::filesystem::create_directories(run.folder);
    std::vector<std::string> all = {"--no-window", "--model", work + "/model.bin", "--keys", work + "/model.keys"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    pose_test::DemoProcess demo(run.folder, all);
    if (!demo.waitFor(std::chrono::seconds(540))) {
        ADD_FAILURE() << name << ": pose_demo did not finish";
        return run;
    }
    run.exitCode = demo.exitCode();
    run.errors = demo.standardError();
    return run;
}

cv::Point2f neckOf(const json& person) {
    for (const auto& keypoint : person.at("keypoints")) {
        if (keypoint.at("type") == kNeck) {
            return {keypoint.at("x").get<float>(), keypoint.at("y").get<float>()};
        }
    }
    ADD_FAILURE() << "a skeleton without a neck: " << person.dump();
    return {-1.0f, -1.0f};
}

// Runs a whole clip with extra options, in a folder named after the JSON file,
// and returns one JSON record per frame.
std::vector<json> runClipWith(const std::string& clip, const std::string& jsonFile,
                              const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {pose_test::mediaPath(clip), "--json", jsonFile};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const DemoRun run = runDemo(jsonFile, arguments);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    return pose_test::readJsonLines(run.file(jsonFile));
}

std::vector<json> runClip(const std::string& clip, const std::string& jsonFile) {
    return runClipWith(clip, jsonFile, {});
}

// A still picture and, per visible person, a rectangle (in picture pixels)
// drawn by looking at the picture. A person becomes a skeleton only with five
// limbs or more, so people seen from behind or only down to the shoulders are
// visible but give no skeleton; skeletons counts those that do. Each
// skeleton's neck must fall into a rectangle of its own.
struct PictureCase {
    const char* picture;
    std::vector<cv::Rect> people;
    std::size_t skeletons;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.picture; }

class PictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureTest, FindsEveryPersonWithTheNeckOnThatPerson) {
    const PictureCase& c = GetParam();
    const std::string jsonFile = std::string(c.picture) + ".jsonl";
    const DemoRun run =
        runDemo(c.picture, {"--image", pose_test::mediaPath(c.picture), "--max-frames", "1", "--json", jsonFile});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto frames = pose_test::readJsonLines(run.file(jsonFile));
    ASSERT_EQ(frames.size(), 1u);
    const json& people = frames[0].at("people");
    ASSERT_EQ(people.size(), c.skeletons) << frames[0].dump();

    std::set<std::size_t> claimed;
    for (const auto& person : people) {
        const cv::Point2f neck = neckOf(person);
        std::vector<std::size_t> inside;
        for (std::size_t r = 0; r < c.people.size(); ++r) {
            if (c.people[r].contains(cv::Point(cvRound(neck.x), cvRound(neck.y)))) {
                inside.push_back(r);
            }
        }
        ASSERT_FALSE(inside.empty()) << "neck at " << neck << " lies on nobody";
        // Overlapping rectangles: take the first one not yet claimed.
        bool placed = false;
        for (std::size_t r : inside) {
            placed = placed || claimed.insert(r).second;
            if (placed) break;
        }
        EXPECT_TRUE(placed) << "two skeletons on one person, neck at " << neck;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SharedMedia, PictureTest,
    ::testing::Values(
        PictureCase{"img_astronaut_1p.png", {{40, 100, 330, 260}}, 1},
        PictureCase{"img_cameraman_1p_edgecut.png", {{0, 60, 330, 452}}, 1},
        PictureCase{"img_classroom_4p_seated.png",
                    {{50, 140, 65, 85}, {110, 120, 50, 75}, {215, 120, 50, 75}, {285, 140, 70, 90}},
                    4},
        // Only the left woman shows her elbows; the others give neck, nose and shoulders.
        PictureCase{"img_group_3p_upperbody.png", {{10, 60, 130, 210}, {140, 50, 160, 220}, {290, 80, 140, 190}}, 1},
        // The man in the hat shows legs and arms; the other two are seen from behind.
        PictureCase{
            "img_store_aisle_3p_occl_edgecut.png", {{265, 60, 65, 170}, {340, 45, 65, 175}, {330, 145, 110, 125}}, 1},
        PictureCase{"img_worker_backview_1p.png", {{105, 65, 75, 185}}, 1}, PictureCase{"neg_img_cat.png", {}, 0}),
    // The file name without its extension: letters, digits and underscores, as test names need.
    [](const ::testing::TestParamInfo<PictureCase>& info) {
        const std::string picture = info.param.picture;
        return picture.substr(0, picture.rfind('.'));
    });

TEST(Clips, NobodyInAnyFrameOfTheParkingLot) {
    const auto frames = runClip("neg_clip_parking_cars.mp4", "parking.jsonl");
    ASSERT_EQ(static_cast<int>(frames.size()),
              pose_test::countFrames(pose_test::mediaPath("neg_clip_parking_cars.mp4")));
    for (const auto& frame : frames) {
        EXPECT_TRUE(frame.at("people").empty()) << frame.dump();
    }
}

TEST(Clips, CorridorWalkersKeepTheirIdsWithoutSwapping) {
    const auto frames = runClip("clip_corridor_walk_2p.mp4", "corridor.jsonl");
    ASSERT_FALSE(frames.empty());
    int framesWithBoth = 0;
    bool oneIsLeft = false;
    for (const auto& frame : frames) {
        const json& people = frame.at("people");
        if (people.size() != 2) {
            continue;
        }
        std::map<int, float> neckX;
        for (const auto& person : people) {
            neckX[person.at("id").get<int>()] = neckOf(person).x;
        }
        ASSERT_EQ(neckX.size(), 2u);
        ASSERT_EQ(neckX.begin()->first, 1) << frame.dump();
        ASSERT_EQ(neckX.rbegin()->first, 2) << frame.dump();
        const bool left = neckX[1] < neckX[2];
        if (framesWithBoth++ == 0) {
            oneIsLeft = left;
        }
        EXPECT_EQ(left, oneIsLeft) << "ids swapped in frame " << frame.at("frame");
    }
    EXPECT_GE(framesWithBoth, static_cast<int>(frames.size()) / 2);
}

// The man in the hat is found in every frame and keeps id 1 throughout. The
// woman beside him is hidden for some frames while the newcomer enters from
// the bottom; a person missing for a frame is new in the next, and freed ids
// are given out again smallest first, so by the last frames the woman holds 2
// again and the newcomer 3.
TEST(Clips, TheShopperWhoEntersGetsIdThree) {
    const auto frames = runClip("clip_store_aisle_3p.mp4", "aisle.jsonl");
    ASSERT_EQ(static_cast<int>(frames.size()), pose_test::countFrames(pose_test::mediaPath("clip_store_aisle_3p.mp4")));
    const cv::Rect manInTheHat(270, 85, 60, 40);

    std::map<int, cv::Point2f> first;
    for (const auto& person : frames.front().at("people")) {
        first[person.at("id").get<int>()] = neckOf(person);
    }
    ASSERT_EQ(first.size(), 2u) << frames.front().dump();
    ASSERT_TRUE(manInTheHat.contains(first.at(1))) << first.at(1);
    ASSERT_GT(first.at(2).x, first.at(1).x);

    for (const auto& frame : frames) {
        bool manFound = false;
        for (const auto& person : frame.at("people")) {
            if (person.at("id") == 1) {
                manFound = true;
                EXPECT_TRUE(manInTheHat.contains(neckOf(person))) << "id 1 left the man: " << frame.dump();
            }
        }
        EXPECT_TRUE(manFound) << "frame " << frame.at("frame");
    }

    std::map<int, cv::Point2f> last;
    for (const auto& person : frames.back().at("people")) {
        last[person.at("id").get<int>()] = neckOf(person);
    }
    ASSERT_EQ(last.size(), 3u) << frames.back().dump();
    EXPECT_GT(last.at(3).y, last.at(2).y) << "the newcomer at the bottom holds 3";
    EXPECT_LT(cv::norm(last.at(2) - first.at(2)), 0.1 * 480) << "the woman holds 2 again";
}

std::vector<int> idsOf(const json& frame) {
    std::vector<int> ids;
    for (const auto& person : frame.at("people")) {
        ids.push_back(person.at("id").get<int>());
    }
    return ids;
}

// With the memory tracker the woman beside the man keeps her id through the
// frames where she is missed, and the newcomer from the bottom edge gets an id
// nobody held before. After frame 56 a single skeleton spans both women for a
// few frames, which no tracker can resolve, so the check ends at frame 54.
TEST(Clips, MemoryTrackerKeepsTheHiddenShopperAndGivesTheNewcomerANewId) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    const auto frames = runClipWith("clip_store_aisle_3p.mp4", "aisle_memory.jsonl", {"--tracker", "memory"});
    ASSERT_EQ(static_cast<int>(frames.size()), pose_test::countFrames(pose_test::mediaPath("clip_store_aisle_3p.mp4")));
    const cv::Rect manInTheHat(270, 85, 60, 40);
    const cv::Rect womanBeside(340, 100, 70, 50);  // where she stands, above the newcomer's path
    const int newcomerTopY = 150;                  // the newcomer's neck stays below this up to frame 54

    std::set<int> idsBefore;
    int woman = 0;
    int newcomer = 0;
    std::vector<int> womanSeen;
    int newcomerFrames = 0;
    for (const auto& frame : frames) {
        const int number = frame.at("frame").get<int>();
        if (number > 54) break;
        for (const auto& person : frame.at("people")) {
            const int id = person.at("id").get<int>();
            const cv::Point2f neck = neckOf(person);
            if (manInTheHat.contains(neck)) {
                EXPECT_EQ(id, 1) << "frame " << number;
            } else if (womanBeside.contains(neck)) {
                if (woman == 0) woman = id;
                EXPECT_EQ(id, woman) << "the woman changed id in frame " << number;
                womanSeen.push_back(number);
            } else if (neck.y >= newcomerTopY) {
                if (newcomer == 0) {
                    newcomer = id;
                    EXPECT_EQ(idsBefore.count(id), 0u) << "the newcomer got an old id in frame " << number;
                }
                EXPECT_EQ(id, newcomer) << "the newcomer changed id in frame " << number;
                ++newcomerFrames;
            } else {
                ADD_FAILURE() << "nobody expected at " << neck << " in frame " << number;
            }
        }
        for (int id : idsOf(frame)) idsBefore.insert(id);
    }
    EXPECT_EQ(woman, 2);
    EXPECT_GE(newcomerFrames, 10);
    // She is missed in between, and seen again after the newcomer has come in.
    ASSERT_FALSE(womanSeen.empty());
    EXPECT_LE(womanSeen.front(), 31);
    EXPECT_GE(womanSeen.back(), 48);
    EXPECT_LT(static_cast<int>(womanSeen.size()), womanSeen.back() - womanSeen.front() + 1) << "never missed";
}

// The walkers are found in (nearly) every frame, so both trackers give the same
// ids; the default tracker is the specified one, byte for byte, whether chosen
// or not, and the memory tracker changes ids only, never a keypoint.
// Two JSON documents alike: the same keys, lists and texts, numbers within 1e-4.
void expectSameJson(const json& a, const json& b, const std::string& where) {
    if (a.is_number() && b.is_number()) {
        EXPECT_NEAR(a.get<double>(), b.get<double>(), 1e-4) << where;
    } else if (a.is_object() && b.is_object()) {
        ASSERT_EQ(a.size(), b.size()) << where << ": " << a.dump() << " against " << b.dump();
        for (auto it = a.begin(); it != a.end(); ++it) {
            ASSERT_TRUE(b.contains(it.key())) << where << ": no " << it.key();
            expectSameJson(it.value(), b.at(it.key()), where + "." + it.key());
        }
    } else if (a.is_array() && b.is_array()) {
        ASSERT_EQ(a.size(), b.size()) << where << ": " << a.dump() << " against " << b.dump();
        for (std::size_t i = 0; i < a.size(); ++i) expectSameJson(a[i], b[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(a, b) << where;
    }
}

// Every instruction set this CPU has gives the same people, ids and joints:
// the int8 sums are exact on every kernel. Every shared picture, and the
// first frames of every shared clip (CI has two cores).
TEST(InstructionSets, EveryCapOfThisCpuGivesTheSameJsonForTheSharedMedia) {
    const std::vector<std::string> caps = pose_test::capsOfThisMachine();
    if (caps.size() < 2) GTEST_SKIP() << "this CPU has fewer than two of the instruction-set caps";
    const std::vector<std::string> media = {"img_astronaut_1p",
                                            "img_cameraman_1p_edgecut",
                                            "img_classroom_4p_seated",
                                            "img_group_3p_upperbody",
                                            "img_store_aisle_3p_occl_edgecut",
                                            "img_worker_backview_1p",
                                            "neg_img_cat",
                                            "clip_corridor_walk_2p",
                                            "clip_group_3p_upperbody",
                                            "clip_store_aisle_3p",
                                            "clip_walkway_crowd",
                                            "clip_worker_walk_1p",
                                            "neg_clip_parking_cars"};
    std::vector<std::string> arguments = {"--output-dir", "out", "--max-frames", "25", "--quiet"};
    for (const std::string& name : media)
        arguments.push_back(pose_test::mediaPath(name + (name.find("clip") != std::string::npos ? ".mp4" : ".png")));
    std::map<std::string, std::vector<json>> first;
    for (const std::string& cap : caps) {
        ::setenv("ONEDNN_MAX_CPU_ISA", cap.c_str(), 1);
        const DemoRun run = runDemo("isa_" + cap, arguments);
        ::unsetenv("ONEDNN_MAX_CPU_ISA");
        ASSERT_EQ(run.exitCode, 0) << cap << ": " << run.errors;
        for (const std::string& name : media) {
            const std::vector<json> frames = pose_test::readJsonLines(run.file("out/" + name + ".jsonl"));
            ASSERT_FALSE(frames.empty()) << cap << ": " << name;
            if (cap == caps.front()) {
                first[name] = frames;
                continue;
            }
            ASSERT_EQ(frames.size(), first[name].size()) << cap << ": " << name;
            for (std::size_t f = 0; f < frames.size(); ++f)
                expectSameJson(frames[f], first[name][f], name + " frame " + std::to_string(f) + " under " + cap);
        }
    }
}

TEST(Clips, CorridorWalkersGetTheSameIdsFromBothTrackers) {
    const auto byDefault = runClipWith("clip_corridor_walk_2p.mp4", "corridor_default.jsonl", {});
    const auto frame = runClipWith("clip_corridor_walk_2p.mp4", "corridor_frame.jsonl", {"--tracker", "frame"});
    const auto memory = runClipWith("clip_corridor_walk_2p.mp4", "corridor_memory.jsonl", {"--tracker", "memory"});
    ASSERT_FALSE(byDefault.empty());
    // Each run writes into a folder named after its JSON file.
    EXPECT_EQ(pose_test::readFileText("corridor_default.jsonl/corridor_default.jsonl"),
              pose_test::readFileText("corridor_frame.jsonl/corridor_frame.jsonl"));
    ASSERT_EQ(memory.size(), byDefault.size());
    for (std::size_t i = 0; i < memory.size(); ++i) {
        EXPECT_EQ(idsOf(memory[i]), idsOf(byDefault[i])) << "frame " << i;
        json withoutIds = memory[i];
        json defaultWithoutIds = byDefault[i];
        for (auto* record : {&withoutIds, &defaultWithoutIds}) {
            for (auto& person : record->at("people")) person.erase("id");
        }
        EXPECT_EQ(withoutIds, defaultWithoutIds) << "frame " << i;
    }
}

TEST(Outputs, VideoAndJsonHoldEveryFrame) {
    const std::string clip = pose_test::mediaPath("clip_worker_walk_1p.mp4");
    const DemoRun run = runDemo(
        "outputs", {clip, "--max-frames", "20", "--json", "worker.jsonl", "--output-video", "worker.mp4", "--profile"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto frames = pose_test::readJsonLines(run.file("worker.jsonl"));
    ASSERT_EQ(frames.size(), 20u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].at("width"), 480);
        EXPECT_EQ(frames[i].at("height"), 270);
    }
    EXPECT_EQ(pose_test::countFrames(run.file("worker.mp4")), 20);
    const std::string& report = run.errors;
    for (const char* stage : {"capture", "resize", "cnn", "assembly", "drawing", "window", "output", "total"}) {
        EXPECT_NE(report.find(stage), std::string::npos) << report;
    }
}

}  // namespace
