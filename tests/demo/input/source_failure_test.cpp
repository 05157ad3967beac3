#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "demo/input/source_failure.hpp"
#include "scratch_dir.hpp"

namespace {

using Kind = demo::FrameSource::Kind;

// The reason a failure line gives for a source that did not open, from what
// the path is; the video library is never asked.
TEST(SourceFailure, SaysWhyASourceDidNotOpen) {
    pose_test::ScratchDir dir;
    std::ofstream(dir.file("garbage.mp4")) << "not a video";
    std::ofstream(dir.file("empty.mp4"));
    ::mkdir(dir.file("folder").c_str(), 0755);
    const struct {
        demo::FrameSource source;
        std::string why;
    } cases[] = {
        {{Kind::VideoFile, 0, dir.file("missing.mp4")}, "no such file"},
        {{Kind::VideoFile, 0, dir.file("garbage.mp4/inside.mp4")}, "no such file"},
        {{Kind::StillImage, 0, dir.file("missing.png")}, "no such file"},
        {{Kind::VideoFile, 0, dir.file("garbage.mp4")}, "not a format the video library can decode"},
        {{Kind::StillImage, 0, dir.file("garbage.mp4")}, "not a picture format the image library can decode"},
        {{Kind::VideoFile, 0, dir.file("empty.mp4")}, "an empty file"},
        {{Kind::VideoFile, 0, dir.file("folder")},
         "a directory, not a video file (--output-dir DIR runs every picture and video in it)"},
        {{Kind::StillImage, 0, dir.file("folder")},
         "a directory, not a picture (--output-dir DIR runs every picture and video in it)"},
        {{Kind::Camera, 4, ""}, "no such camera, or another program is using it (--camera N picks another)"},
        {{Kind::VideoFile, 0, "rtsp://192.0.2.1/stream"},
         "the stream did not answer, or sent nothing the video library can decode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(demo::whySourceDidNotOpen(c.source), c.why) << c.source.path;
    }
    if (::geteuid() != 0) {
        std::ofstream(dir.file("locked.mp4")) << "not a video";
        ::chmod(dir.file("locked.mp4").c_str(), 0);
        EXPECT_EQ(demo::whySourceDidNotOpen({Kind::VideoFile, 0, dir.file("locked.mp4")}), "permission denied");
    }
}

// Permission cannot be taken away from root, who runs these tests on CI: the
// reason for each refusal of the system is checked from its errno.
TEST(SourceFailure, FileErrorsInPlainWords) {
    const struct {
        int errorNumber;
        std::string reason;
    } cases[] = {
        {ENOENT, "no such file"},     {ENOTDIR, "no such file"},     {EACCES, "permission denied"},
        {EPERM, "permission denied"}, {ELOOP, std::strerror(ELOOP)}, {EIO, std::strerror(EIO)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(demo::fileErrorReason(c.errorNumber), c.reason) << c.errorNumber;
    }
}

}  // namespace
