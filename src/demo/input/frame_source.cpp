#include "demo/input/frame_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "demo/cancellation/interruption.hpp"
#include "demo/cancellation/sudden_end.hpp"
#include "demo/input/source_failure.hpp"
#include "demo/report/library_logging.hpp"
#include "utils/files/file_checks.hpp"

namespace demo {

bool isStream(const FrameSource& source) {
    return source.kind == FrameSource::Kind::VideoFile && source.path.find("://") != std::string::npos;
}

bool isLiveSource(const FrameSource& source) { return source.kind == FrameSource::Kind::Camera || isStream(source); }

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

// Opens a capture on a thread of its own: a stream that stalls while being
// opened, or a pipe whose writer sends nothing, holds the decoder until its
// own time-out, where no signal gets through. After a signal the opening is
// left behind with the capture it owns (see noteAbandonedWork) and this throws.
bool openOnItsOwnThread(cv::VideoCapture& capture, const std::function<bool(cv::VideoCapture&)>& open,
                        const std::string& name) {
    struct Opening {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool opened = false;
        cv::VideoCapture capture;
    };
    auto opening = std::make_shared<Opening>();
    std::thread worker([opening, open] {
        const bool opened = open(opening->capture);
        const std::lock_guard<std::mutex> lock(opening->mutex);
        opening->opened = opened;
        opening->done = true;
        opening->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(opening->mutex);
    joinUnlessAbandoned(worker, lock, opening->changed, [&opening] { return opening->done; });
    if (!opening->done) {
        throw std::runtime_error("cannot open " + name + ": the signal came while it was being opened");
    }
    capture = opening->capture;  // shares the opened decoder
    return opening->opened;
}

}  // namespace

void openSource(ImageProvider& provider, const FrameSource& source) {
    bool opened = false;
    const int pipe = source.kind == FrameSource::Kind::VideoFile ? waitForPipeWriter(source.path) : -1;
    const QuietStandardError quiet;
    switch (source.kind) {
        case FrameSource::Kind::Camera:
            opened = openOnItsOwnThread(
                provider.capture, [camera = source.camera](cv::VideoCapture& c) { return c.open(camera); },
                describeSource(source));
            break;
        case FrameSource::Kind::VideoFile:
            opened = openOnItsOwnThread(
                provider.capture, [path = source.path](cv::VideoCapture& c) { return c.open(path); }, source.path);
            break;
        case FrameSource::Kind::StillImage:
            provider.stillImage = cv::imread(source.path, cv::IMREAD_COLOR);
            opened = !provider.stillImage.empty();
            break;
    }
    if (pipe >= 0) {
        ::close(pipe);
    }
    if (!opened) {
        throwIfMemoryRunOut();
        throw std::runtime_error("cannot open " + describeSource(source) + ": " + whySourceDidNotOpen(source));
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
