/*
 * Feeds known durations into a stage profile and reads the figures back from its text report. Two
 * helpers pick out what is compared: one splits a stage's row into columns, the other returns a
 * whole line by its opening words. Tests therefore depend on the wording and column order of the
 * report, but not on its spacing between columns or the order of its lines.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "demo/report/stage_profile.hpp"

namespace {

using demo::Stage;

// The row of one stage, split into its columns.
std::vector<std::string> rowOf(const std::string& report, const std::string& stage) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> columns;
        for (std::string field; fields >> field;) {
            columns.push_back(field);
        }
        // The first column must equal the stage name in full; a name that merely starts the same
        // does not match.
        if (!columns.empty() && columns[0] == stage) {
            return columns;
        }
    }
    return {};
}

TEST(StageProfile, ReportsCountMeanMedianAndShare) {
    demo::StageProfile profile;
    for (double ms : {10.0, 30.0, 20.0, 100.0}) {
        profile.record(Stage::Cnn, ms);
    }
    // The total stage is what shares are measured against: 4 * 50 = 200 ms here, while the cnn
    // samples add up to 160 ms.
    for (double ms : {50.0, 50.0, 50.0, 50.0}) {
        profile.record(Stage::Total, ms);
    }
    profile.record(Stage::Capture, 3.0);
    const std::string report = profile.report();

    const auto cnn = rowOf(report, "cnn");
    ASSERT_EQ(cnn.size(), 5u) << report;
    EXPECT_EQ(cnn[1], "4");
    EXPECT_EQ(cnn[2], "40.00");  // mean
    EXPECT_EQ(cnn[3], "25.00");  // median of an even count: mean of the middle two
    EXPECT_EQ(cnn[4], "80.0%");  // 160 of 200 ms
    EXPECT_EQ(rowOf(report, "capture")[3], "3.00");
    EXPECT_EQ(rowOf(report, "total")[4], "100.0%");
    // A stage without samples keeps its row, with a count of 0.
    EXPECT_EQ(rowOf(report, "resize")[1], "0");
    EXPECT_NE(report.find("peak resident memory: "), std::string::npos);
}

std::string lineStarting(const std::string& report, const std::string& start) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the start of the line. If no line
        // matches, the result is empty, which the tests use to show that a line is absent.
        if (line.rfind(start, 0) == 0) {
            return line;
        }
    }
    return "";
}

// Two runs (a batch of inputs) add up; dropped frames show only once a live source was read.
TEST(StageProfile, ReportsWallTimePerFrameRateAndDrops) {
    demo::StageProfile profile;
    EXPECT_EQ(lineStarting(profile.report(), "frames:"), "") << "no run, no rate";
    // Frames and times are summed before dividing: 40 frames in 1600 ms give 40 ms each. Averaging
    // the two runs' own figures, 33.3 and 60 ms, would give 46.7.
    profile.recordRun(30, 1000.0);
    profile.recordRun(10, 600.0);
    EXPECT_EQ(lineStarting(profile.report(), "frames:"),
              "frames: 40 in 1.60 s, wall time per frame 40.00 ms, 25.0 frames per second");
    EXPECT_EQ(lineStarting(profile.report(), "dropped"), "") << "a video file never drops";
    // Recording a drop count of 0 is not the same as recording none: it makes the line appear.
    profile.recordDropped(0);
    EXPECT_EQ(lineStarting(profile.report(), "dropped"), "dropped frames: 0");
    profile.recordDropped(7);
    EXPECT_EQ(lineStarting(profile.report(), "dropped"), "dropped frames: 7");
}

TEST(StageProfile, TimerRecordsOneSample) {
    demo::StageProfile profile;
    { demo::StageTimer timer(profile, Stage::Drawing); }
    // The timer records when it is destroyed, so its block has to close before the samples are
    // read.
    ASSERT_EQ(profile.samples(Stage::Drawing).size(), 1u);
    EXPECT_GE(profile.samples(Stage::Drawing)[0], 0.0);
}

TEST(PeakMemory, IsKnownOnThisSystem) { EXPECT_GT(demo::peakResidentKiB(), 0); }

}  // namespace
