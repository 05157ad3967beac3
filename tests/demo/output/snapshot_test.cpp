#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo/output/snapshot.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = boost::filesystem;

TEST(SnapshotName, FourDigitsThenGrows) {
    EXPECT_EQ(demo::snapshotFileName(0), "0000.png");
    EXPECT_EQ(demo::snapshotFileName(42), "0042.png");
    EXPECT_EQ(demo::snapshotFileName(9999), "9999.png");
    EXPECT_EQ(demo::snapshotFileName(10000), "10000.png");
}

TEST(SnapshotName, SkipsFilesAndDirectories) {
    pose_test::ScratchDir dir;
    EXPECT_EQ(demo::nextSnapshotPath(dir.path()), dir.file("0000.png"));
    std::ofstream(dir.file("0000.png")) << "x";
    std::ofstream(dir.file("0001.png")) << "x";
    EXPECT_EQ(demo::nextSnapshotPath(dir.path()), dir.file("0002.png"));
    fs::create_directory(dir.file("0002.png"));
    EXPECT_EQ(demo::nextSnapshotPath(dir.path()), dir.file("0003.png"));
    // A gap is filled first: the first free number, not one past the highest.
    std::ofstream(dir.file("0005.png")) << "x";
    EXPECT_EQ(demo::nextSnapshotPath(dir.path()), dir.file("0003.png"));
}

// A name the file system cannot answer for (here inside a symbolic link loop)
// is an error rather than a guess that might overwrite something.
TEST(SnapshotName, UnanswerableStatusIsAnError) {
    pose_test::ScratchDir dir;
    fs::create_symlink("loop", dir.file("loop"));
    EXPECT_THROW(demo::nextSnapshotPath(dir.file("loop")), std::runtime_error);
}

// A symlink takes its name whatever it leads to (itself, nowhere, outside the
// folder), and a snapshot is never written through one.
TEST(SnapshotName, SymlinksAreTakenAndNeverFollowed) {
    pose_test::ScratchDir dir;
    pose_test::ScratchDir outside;
    fs::create_symlink("0000.png", dir.file("0000.png"));
    fs::create_symlink(outside.file("escaped.png"), dir.file("0001.png"));
    EXPECT_EQ(demo::nextSnapshotPath(dir.path()), dir.file("0002.png"));
    EXPECT_EQ(demo::saveSnapshot(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(7)), dir.path()), dir.file("0002.png"));
    EXPECT_FALSE(fs::exists(outside.file("escaped.png")));
    EXPECT_TRUE(fs::is_symlink(dir.file("0001.png")));
}

TEST(SaveSnapshot, WritesTheFrameLosslesslyUnderTheNextName) {
    pose_test::ScratchDir dir;
    std::ofstream(dir.file("0000.png")) << "x";
    cv::Mat frame(31, 47, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    EXPECT_EQ(demo::saveSnapshot(frame, dir.path()), dir.file("0001.png"));
    const cv::Mat saved = cv::imread(dir.file("0001.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.size(), frame.size());
    EXPECT_EQ(cv::norm(saved, frame, cv::NORM_INF), 0.0);
}

TEST(SaveSnapshot, UnwritablePlaceIsReported) {
    pose_test::ScratchDir dir;
    cv::Mat frame(4, 4, CV_8UC3, cv::Scalar::all(9));
    EXPECT_THROW(demo::saveSnapshot(frame, dir.file("missing/folder")), std::runtime_error);
    EXPECT_THROW(demo::saveSnapshot(cv::Mat(), dir.path()), std::runtime_error);
}

}  // namespace
