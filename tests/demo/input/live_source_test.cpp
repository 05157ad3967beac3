/*
 * Checks how sources are sorted into live and not live: a camera counts with an empty path, while
 * for VideoFile the path decides, rtsp or http against a plain file.
 */
#include <gtest/gtest.h>

#include "demo/input/frame_source.hpp"

namespace {

TEST(LiveSource, CamerasAndNetworkStreamsAreLiveFilesAreNot) {
    using Kind = demo::FrameSource::Kind;
    EXPECT_TRUE(demo::isLiveSource({Kind::Camera, 0, ""}));
    EXPECT_TRUE(demo::isLiveSource({Kind::VideoFile, 0, "rtsp://camera.local/stream"}));
    EXPECT_TRUE(demo::isLiveSource({Kind::VideoFile, 0, "http://127.0.0.1:8080/feed.mjpg"}));
    EXPECT_FALSE(demo::isLiveSource({Kind::VideoFile, 0, "clips/walk.mp4"}));
    EXPECT_FALSE(demo::isLiveSource({Kind::StillImage, 0, "photo.png"}));
}

}  // namespace
