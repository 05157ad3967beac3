/*
 * Judges how a source ended by comparing the frames read with the count its header announced, and
 * words the warnings. A count of 0 stands for unknown and is kept apart from a file that ended
 * short.
 */
#include "demo/input/source_end.hpp"

#include <cmath>
#include <string>

#include "demo/report/program_messages.hpp"

namespace demo {
namespace {

// Containers without an index estimate the count from duration and rate;
// an end within this many frames of it is a complete file.
constexpr std::int64_t kCountSlack = 2;

}  // namespace

std::string streamStoppedWarning(const FrameSource& source, std::int64_t framesRead) {
    return describeSource(source) + " stopped delivering frames after " + std::to_string(framesRead) +
           " frames (stalled or closed)";
}

std::int64_t announcedFrameCount(ImageProvider& provider) {
    if (!provider.stillImage.empty() || !provider.capture.isOpened()) {
        return 0;
    }
    const double count = provider.capture.get(cv::CAP_PROP_FRAME_COUNT);
    // Tested before the cast, because converting a NaN or an infinity to an integer is undefined.
    return std::isfinite(count) && count > 0.0 ? static_cast<std::int64_t>(count) : 0;
}

// With 100 announced, 98 frames read are complete and 97 are not. An unknown count is never
// complete.
bool endedComplete(std::int64_t framesRead, std::int64_t announced) {
    return announced > 0 && framesRead + kCountSlack >= announced;
}

// A local file without an announced count ends without a warning, as there is nothing to compare
// with.
LoopEnd sourceEnded(const FrameSource& source, std::int64_t framesRead, std::int64_t announced) {
    if (framesRead == 0) {
        return LoopEnd::NoFrame;
    }
    if (announced > 0 && !endedComplete(framesRead, announced)) {
        reportWarning(describeSource(source) + " ended after " + std::to_string(framesRead) + " of the " +
                      std::to_string(announced) + " frames its header announces (a cut or damaged file?)");
    } else if (announced == 0 && isStream(source)) {
        reportWarning(streamStoppedWarning(source, framesRead));
    }
    return LoopEnd::EndOfSource;
}

}  // namespace demo
