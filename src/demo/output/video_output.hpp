#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

namespace demo {

// The fourcc that --output-video uses for path's extension, or 0 when none fits.
int fourccForPath(const std::string& path);

// The drawn frames as a video file; opened on the first frame, when its size
// is known, and finalised by close() or the destructor.
class VideoOutput {
public:
    // frameRate 0 (a source without a nominal rate) writes at 25 frames per
    // second. Nothing is created before the first frame. A regular file is
    // locked while written (see output_lock.hpp). Throws
    // std::runtime_error("cannot write <path>: <reason>") when the file
    // could not be created, or when path is a pipe and its container
    // (.mp4) must seek back to finish.
    VideoOutput(std::string path, double frameRate);
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // Throws std::runtime_error("cannot write <path>: <reason>") when the
    // file cannot be opened. A pipe is opened once it has a reader; a
    // signal while none comes throws ("... the signal came while waiting
    // for a reader"). A pipe, a device or a socket given as path is never
    // removed, whatever the encoder does when it fails.
    void write(const cv::Mat& picture);
    // Finalises the file and, with readBack, reads a regular file back
    // (a pipe or a device cannot be read again); throws
    // std::runtime_error("cannot write <path>: ...") when it does not hold
    // every frame written. Without readBack (at exit, when the decoders may
    // be gone already) it only finalises.
    void close(bool readBack = true);
    std::int64_t frames() const { return written; }

private:
    // Opens the encoder on path, or for a special file on a private symlink
    // to it, removed once the encoder holds the file.
    bool openEncoder();

    std::string path;
    bool special = false;  // a pipe, a device or a socket: written through, never read back
    double frameRate;
    cv::Size size;
    cv::VideoWriter writer;
    cv::Mat resized;
    std::int64_t written = 0;
    int lock = -1;  // a descriptor holding the advisory lock on a regular file, see output_lock.hpp
};

}  // namespace demo
