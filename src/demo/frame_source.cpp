/*
 * Opens a camera, video or still picture into an ImageProvider and reads frames from it in one way
 * for all three. openSource fills either the capture or the still image, and readFrame picks
 * between them by whether the still image holds pixels.
 */
#include "demo/frame_source.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "demo/library_logging.hpp"

namespace demo {

bool isStream(const FrameSource& source) {
    return source.kind == FrameSource::Kind::VideoFile && source.path.find("://") != std::string::npos;
}

std::string describeSource(const FrameSource& source) {
    return source.kind == FrameSource::Kind::Camera ? "camera " + std::to_string(source.camera) : source.path;
}

void openSource(ImageProvider& provider, const FrameSource& source) {
    bool opened = false;
    const QuietStandardError quiet;
    switch (source.kind) {
        case FrameSource::Kind::Camera: opened = provider.capture.open(source.camera); break;
        case FrameSource::Kind::VideoFile: opened = provider.capture.open(source.path); break;
        case FrameSource::Kind::StillImage:
            provider.stillImage = cv::imread(source.path, cv::IMREAD_COLOR);
            opened = !provider.stillImage.empty();
            break;
    }
    if (!opened) {
        throw std::runtime_error("cannot open " + describeSource(source));
    }
}

bool readFrame(ImageProvider& provider, cv::Mat& frame) {
    if (provider.stillImage.data != nullptr && provider.stillImage.total() != 0) {
        // A clone, so drawing on the frame leaves the stored picture unmarked for the next pass.
        frame = provider.stillImage.clone();
    } else if (!provider.capture.read(frame)) {
        // Empties the frame so that a failed read cannot pass off the previous picture as new.
        frame.release();
    }
    return !frame.empty();
}

double nominalFrameRate(const ImageProvider& provider) {
    if (!provider.capture.isOpened()) {
        return 0.0;
    }
    const double rate = provider.capture.get(cv::CAP_PROP_FPS);
    // NaN, infinite, zero and negative rates all become 0.0.
    return std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
}

// A still picture never runs out, so without a window or a positive limit it gets one pass.
long frameLimit(const FrameSource& source, bool window, long maxFrames) {
    if (maxFrames > 0 || window || source.kind != FrameSource::Kind::StillImage) {
        return maxFrames;
    }
    return 1;
}

}  // namespace demo
