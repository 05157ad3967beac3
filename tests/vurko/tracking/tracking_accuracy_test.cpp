// Both trackers on the real network's skeletons of the shared clips, scored
// against hand-made identity labels.

#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "instruction_set_cap.hpp"
#include "tracking_clips.hpp"

namespace {

struct ClipCase {
    const char* clip;  // empty: the crossing made at run time
    const char* name;
    double scale;         // the network's input scale, as --scale
    double idsPerPerson;  // at most people * idsPerPerson + extraIds ids
    int extraIds;
};

const ClipCase clipCases[] = {
    {"clip_store_aisle_3p", "store_aisle", 1.0, 1.0, 1},
    {"clip_corridor_walk_2p", "corridor", 1.0, 1.0, 1},
    {"clip_worker_walk_1p", "worker", 1.0, 1.0, 1},
    {"", "crossing", 1.0, 1.0, 1},
};

// Small people in a crowd, at twice the input size (3.5 scores better but
// costs three times as much): people come and go from the skeletons, each
// return risking a new id; without taking returns back it gives 32 ids. Run
// once, at the machine's own instruction set: four times the network's work
// per frame.
const ClipCase smallPeopleCases[] = {
    {"clip_walkway_crowd", "walkway_scale2", 2.0, 2.0, 0},
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class TrackingAccuracy : public testing::TestWithParam<ClipCase> {
protected:
    static void TearDownTestSuite() { networks.clear(); }
    // One network per input scale, loaded once.
    static pose_test::RealPoseNetwork& network(double scale) {
        auto& slot = networks[scale];
        if (!slot) slot = std::make_unique<pose_test::RealPoseNetwork>(pose_test::irXml(), pose_test::irBin(), scale);
        return *slot;
    }
    static std::map<double, std::unique_ptr<pose_test::RealPoseNetwork>> networks;
};

std::map<double, std::unique_ptr<pose_test::RealPoseNetwork>> TrackingAccuracy::networks;

void report(const char* tracker, const pose_test::IdentityScores& s) {
    // The score is a fraction and is printed as a percentage with one decimal, so 0.873 shows as
    // 87.3.
    std::cout << "  " << tracker << ": IDF1 " << std::fixed << std::setprecision(1) << 100.0 * s.idf1 << ", "
              << s.distinctIds << " ids for " << s.people << " people, " << s.idSwitches << " id switches, "
              << s.fragmentations << " fragmentations\n";
}

// The memory tracker follows people at least as well as the one-frame tracker
// and gives each about one id.
TEST_P(TrackingAccuracy, MemoryTrackerKeepsOneIdPerPerson) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    const ClipCase& c = GetParam();
    const std::string clip = c.clip;
    const pose_test::LabelledClip labelled =
        clip.empty() ? pose_test::crossingClip() : pose_test::loadLabelledClip(clip);
    const pose_test::TrackedRuns runs = pose_test::runBothTrackers(network(c.scale), labelled);
    const pose_test::IdentityScores frameScores = pose_test::scoreRun(labelled, runs.frameTracker);
    const pose_test::IdentityScores memoryScores = pose_test::scoreRun(labelled, runs.memoryTracker);
    std::cout << labelled.name << ":\n";
    report("frame", frameScores);
    report("memory", memoryScores);

    EXPECT_GE(memoryScores.idf1, frameScores.idf1);
    EXPECT_LE(memoryScores.distinctIds, memoryScores.people * c.idsPerPerson + c.extraIds);
}

const auto caseName = [](const testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(SharedClips, TrackingAccuracy, testing::ValuesIn(clipCases), caseName);
INSTANTIATE_TEST_SUITE_P(SmallPeople, TrackingAccuracy, testing::ValuesIn(smallPeopleCases), caseName);

}  // namespace
