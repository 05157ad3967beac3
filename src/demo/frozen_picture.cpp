/*
 * Tells a decoder that keeps handing back one picture from a scene that merely stands still. Each
 * frame is compared with a kept copy of the frame before, and a run of repeats leads, at growing
 * intervals, to decoding the same position through a second capture. Only a different picture
 * there counts as stuck. Frames must come in reading order, since the position asked for belongs
 * to the frame just read.
 */
#include "demo/frozen_picture.hpp"

#include <cstring>
#include <string>

#include <opencv2/videoio.hpp>

#include "demo/library_logging.hpp"
#include "demo/program_messages.hpp"

namespace demo {
namespace {

// Repeats before the first confirmation; each further one comes after
// twice as many, so a long still scene costs a handful of reopenings.
constexpr std::int64_t kFirstConfirmation = 2;

bool samePicture(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type() || !a.isContinuous() || !b.isContinuous()) {
        return false;
    }
    return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

}  // namespace

FrozenPictureCheck::FrozenPictureCheck(const FrameSource& source)
    : enabled(source.kind == FrameSource::Kind::VideoFile && !isStream(source)),
      path(source.path) {}

bool FrozenPictureCheck::stuck(ImageProvider& provider, const cv::Mat& frame) {
    return stuck(frame, [&provider] { return provider.capture.get(cv::CAP_PROP_POS_FRAMES); });
}

bool FrozenPictureCheck::stuck(const cv::Mat& frame, const std::function<double()>& nextPosition) {
    if (!enabled) {
        return false;
    }
    if (!samePicture(previous, frame)) {
        // A deep copy, because an assignment would share pixels with a buffer the caller may
        // decode the next frame into.
        frame.copyTo(previous);
        repeats = 0;
        nextConfirmation = kFirstConfirmation;
        return false;
    }
    if (++repeats < nextConfirmation) {
        return false;
    }
    // An unbroken run is confirmed at repeats 2, 4, 8, 16 and so on.
    nextConfirmation *= 2;
    return differsFromFreshDecode(frame, nextPosition());
}

bool FrozenPictureCheck::differsFromFreshDecode(const cv::Mat& frame, double next) const {
    // The negated test also turns away NaN.
    if (!(next >= 1.0)) {
        return false;
    }
    cv::Mat fresh;
    {
        const QuietStandardError quiet;
        cv::VideoCapture capture(path);
        if (!capture.isOpened() || !capture.set(cv::CAP_PROP_POS_FRAMES, next - 1.0) || !capture.read(fresh)) {
            return false;
        }
    }
    return !samePicture(fresh, frame);
}

void warnFrozenPicture(const FrameSource& source, std::int64_t framesRead) {
    reportWarning(describeSource(source) + " could not be decoded after frame " + std::to_string(framesRead) +
                  " (its picture size changes mid-stream?); the rest of the file is left out");
}

}  // namespace demo
