#include "demo/output/video_file_check.hpp"

#include <sys/statvfs.h>

#include <cmath>
#include <stdexcept>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include "demo/cancellation/sudden_end.hpp"
#include "demo/report/library_logging.hpp"

namespace demo {
namespace {

// A hint when the file system holding path has no room left.
std::string diskHint(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs space {};
    if (::statvfs(directory.c_str(), &space) == 0 && space.f_bavail == 0) {
        return " (the disk is full)";
    }
    return "";
}

[[noreturn]] void incomplete(const std::string& path, const std::string& why) {
    throwIfMemoryRunOut();  // the decoder fails alike when memory ran out
    throw std::runtime_error("cannot write " + path + ": " + why + diskHint(path));
}

}  // namespace

void checkVideoFile(const std::string& path, std::int64_t expectedFrames) {
    if (expectedFrames <= 0) {
        return;
    }
    // FFmpeg alone: the other backends would only add their own complaints.
    cv::VideoCapture capture;
    {
        const QuietStandardError quiet;
        capture.open(path, cv::CAP_FFMPEG);
    }
    if (!capture.isOpened()) {
        incomplete(path, "the finished file cannot be read back");
    }
    const double announced = capture.get(cv::CAP_PROP_FRAME_COUNT);
    const std::int64_t count = std::isfinite(announced) && announced > 0.0 ? static_cast<std::int64_t>(announced) : 0;
    if (count < expectedFrames) {
        incomplete(path, "the file holds " + std::to_string(count) + " of " + std::to_string(expectedFrames) +
                             " frames written");
    }
    // The last frame is the one most likely lost when the disk filled up.
    cv::Mat last;
    capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(expectedFrames - 1));
    if (!capture.read(last) || last.empty()) {
        incomplete(path, "the last of its " + std::to_string(expectedFrames) + " frames cannot be read back");
    }
}

}  // namespace demo
