#include "demo/input/frame_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "demo/report/library_logging.hpp"
#include "demo/safety/interruption.hpp"
#include "utils/files/file_checks.hpp"

namespace demo {

bool isStream(const FrameSource& source) {
    return source.kind == FrameSource::Kind::VideoFile && source.path.find("://") != std::string::npos;
}

std::string describeSource(const FrameSource& source) {
    return source.kind == FrameSource::Kind::Camera ? "camera " + std::to_string(source.camera) : source.path;
}

namespace {

// Opening a pipe for reading waits for its writer inside the decoder, where
// no signal gets through. This waits here instead, where one does: the
// returned descriptor keeps the pipe's writer side seen while the decoder
// opens it. -1 when the path is no pipe; throws when a signal came first.
int waitForPipeWriter(const std::string& path) {
    if (velk::utils::files::kindOf(path) != velk::utils::files::FileKind::Fifo) {
        return -1;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return -1;  // the decoder reports it
    }
    constexpr int kSliceMilliseconds = 50;
    pollfd wanted{descriptor, POLLIN, 0};
    // A pipe that never had a writer reports nothing; one reports POLLIN or POLLHUP.
    while (::poll(&wanted, 1, kSliceMilliseconds) <= 0) {
        if (interruptionSignal() != 0) {
            ::close(descriptor);
            throw std::runtime_error("cannot open " + path + ": no writer came before the signal");
        }
    }
    return descriptor;
}

}  // namespace

void openSource(ImageProvider& provider, const FrameSource& source) {
    bool opened = false;
    const int pipe = source.kind == FrameSource::Kind::VideoFile ? waitForPipeWriter(source.path) : -1;
    const QuietStandardError quiet;
    switch (source.kind) {
        case FrameSource::Kind::Camera: opened = provider.capture.open(source.camera); break;
        case FrameSource::Kind::VideoFile: opened = provider.capture.open(source.path); break;
        case FrameSource::Kind::StillImage:
            provider.stillImage = cv::imread(source.path, cv::IMREAD_COLOR);
            opened = !provider.stillImage.empty();
            break;
    }
    if (pipe >= 0) {
        ::close(pipe);
    }
    if (!opened) {
        throw std::runtime_error("cannot open " + describeSource(source));
    }
}

bool readFrame(ImageProvider& provider, cv::Mat& frame) {
    if (provider.stillImage.data != nullptr && provider.stillImage.total() != 0) {
        frame = provider.stillImage.clone();
    } else if (!provider.capture.read(frame)) {
        frame.release();
    }
    return !frame.empty();
}

double nominalFrameRate(const ImageProvider& provider) {
    if (!provider.capture.isOpened()) {
        return 0.0;
    }
    const double rate = provider.capture.get(cv::CAP_PROP_FPS);
    return std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
}

long frameLimit(const FrameSource& source, bool window, long maxFrames) {
    if (maxFrames > 0 || window || source.kind != FrameSource::Kind::StillImage) {
        return maxFrames;
    }
    return 1;
}

}  // namespace demo
