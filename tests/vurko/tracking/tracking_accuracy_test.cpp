// Both trackers on the real network's skeletons of the shared clips, scored
// against hand-made identity labels.

#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "instruction_set_cap.hpp"
#include "tracking_clips.hpp"

namespace {

struct ClipCase {
    const char* clip;  // empty: the crossing made at run time
    const char* name;
};

const ClipCase clipCases[] = {
    {"clip_store_aisle_3p", "store_aisle"},
    {"clip_corridor_walk_2p", "corridor"},
    {"clip_worker_walk_1p", "worker"},
    {"", "crossing"},
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class TrackingAccuracy : public testing::TestWithParam<ClipCase> {
protected:
    static void SetUpTestSuite() { network = new pose_test::RealPoseNetwork(pose_test::irXml(), pose_test::irBin()); }
    static void TearDownTestSuite() {
        delete network;
        network = nullptr;
    }
    static pose_test::RealPoseNetwork* network;
};

pose_test::RealPoseNetwork* TrackingAccuracy::network = nullptr;

void report(const char* tracker, const pose_test::IdentityScores& s) {
    std::cout << "  " << tracker << ": IDF1 " << std::fixed << std::setprecision(1) << 100.0 * s.idf1 << ", "
              << s.distinctIds << " ids for " << s.people << " people, " << s.idSwitches << " id switches, "
              << s.fragmentations << " fragmentations\n";
}

// The memory tracker follows people at least as well as the one-frame tracker
// and gives each about one id.
TEST_P(TrackingAccuracy, MemoryTrackerKeepsOneIdPerPerson) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    const std::string clip = GetParam().clip;
    const pose_test::LabelledClip labelled =
        clip.empty() ? pose_test::crossingClip() : pose_test::loadLabelledClip(clip);
    const pose_test::TrackedRuns runs = pose_test::runBothTrackers(*network, labelled);
    const pose_test::IdentityScores frameScores = pose_test::scoreRun(labelled, runs.frameTracker);
    const pose_test::IdentityScores memoryScores = pose_test::scoreRun(labelled, runs.memoryTracker);
    std::cout << labelled.name << ":\n";
    report("frame", frameScores);
    report("memory", memoryScores);

    EXPECT_GE(memoryScores.idf1, frameScores.idf1);
    EXPECT_LE(memoryScores.distinctIds, memoryScores.people + 1);
}

INSTANTIATE_TEST_SUITE_P(SharedClips, TrackingAccuracy, testing::ValuesIn(clipCases),
                         [](const testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

}  // namespace
