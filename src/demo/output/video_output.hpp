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
    // second. Nothing is created before the first frame. Throws
    // std::runtime_error("cannot write <path>: <reason>") when the file
    // could not be created.
    VideoOutput(std::string path, double frameRate);

    // Throws std::runtime_error("cannot write <path>") when the file cannot be opened.
    void write(const cv::Mat& picture);
    // Finalises the file and, with readBack, reads it back; throws
    // std::runtime_error("cannot write <path>: ...") when it does not hold
    // every frame written. Without readBack (at exit, when the decoders may
    // be gone already) it only finalises.
    void close(bool readBack = true);
    std::int64_t frames() const { return written; }

private:
    std::string path;
    double frameRate;
    cv::Size size;
    cv::VideoWriter writer;
    cv::Mat resized;
    std::int64_t written = 0;
};

}  // namespace demo
