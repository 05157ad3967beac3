#include "demo/output/video_output.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "demo/output/video_file_check.hpp"
#include "demo/report/library_logging.hpp"
#include "utils/files/file_checks.hpp"

namespace demo {

namespace {

constexpr double kDefaultFrameRate = 25.0;

std::string lowerExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

int fourccForPath(const std::string& path) {
    const std::string extension = lowerExtension(path);
    if (extension == ".mp4") {
        return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    }
    if (extension == ".avi") {
        return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    }
    return 0;
}

VideoOutput::VideoOutput(std::string path, double frameRate)
    : path(std::move(path)), frameRate(frameRate > 0.0 ? frameRate : kDefaultFrameRate) {
    // The writer opens only with the first frame; an unwritable place should
    // show at start-up, not after the window is up, and without touching a
    // file that a run failing before its first frame must leave as it was.
    if (const int error = velk::utils::files::writeAccessError(this->path)) {
        throw std::runtime_error("cannot write " + this->path + ": " + std::strerror(error));
    }
}

void VideoOutput::write(const cv::Mat& picture) {
    if (!writer.isOpened()) {
        size = picture.size();
        bool opened = false;
        {
            const QuietStandardError quiet;
            opened = writer.open(path, fourccForPath(path), frameRate, size, true);
        }
        if (!opened) {
            throw std::runtime_error("cannot write " + path + ": the encoder refuses frames of " +
                                     std::to_string(size.width) + "x" + std::to_string(size.height) + " pixels");
        }
    }
    // The writer drops frames of any other size without a word; keep them.
    if (picture.size() != size) {
        cv::resize(picture, resized, size);
        writer.write(resized);
    } else {
        writer.write(picture);
    }
    ++written;
}

void VideoOutput::close(bool readBack) {
    if (!writer.isOpened()) {
        return;
    }
    writer.release();
    if (readBack) {
        checkVideoFile(path, written);
    }
}

}  // namespace demo
