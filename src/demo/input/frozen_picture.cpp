/*
 * Detects a decoder stuck on one picture by comparing a digest of each frame with that of the
 * frame before. Matching digests are counted, and at growing intervals the file is reopened at the
 * same position and the pixels themselves are compared. The digest can be computed on another
 * thread, since it depends on the picture alone, but the check keeps its counters without a lock
 * and needs the frames in reading order.
 */
#include "demo/input/frozen_picture.hpp"

#include <cstring>
#include <string>

#include <opencv2/videoio.hpp>

#include "demo/report/library_logging.hpp"
#include "demo/report/program_messages.hpp"

namespace demo {
namespace {

// Repeats before the first confirmation; each further one comes after
// twice as many, so a long still scene costs a handful of reopenings.
constexpr std::int64_t kFirstConfirmation = 2;

bool samePicture(const cv::Mat& a, const cv::Mat& b) {
    // The comparison reads one unbroken block, so a matrix with gaps between its rows counts as
    // different.
    if (a.size() != b.size() || a.type() != b.type() || !a.isContinuous() || !b.isContinuous()) {
        return false;
    }
    return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// One multiply-xorshift lane per 8 bytes of a row; four lanes so the
// multiplications overlap.
constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t lane, std::uint64_t word) {
    // Multiplying carries changes towards the high bits only; the shift brings them back down for
    // the next round.
    lane = (lane ^ word) * kMultiplier;
    return lane ^ (lane >> 29);
}

}  // namespace

std::uint64_t pictureFingerprint(const cv::Mat& picture) {
    // Starting from the shape keeps apart pictures with equal bytes but other dimensions, such as
    // 2x8 and 4x4.
    std::uint64_t lanes[4] = {static_cast<std::uint64_t>(picture.rows), static_cast<std::uint64_t>(picture.cols),
                              static_cast<std::uint64_t>(picture.type()), 1};
    const std::size_t rowBytes = static_cast<std::size_t>(picture.cols) * picture.elemSize();
    for (int y = 0; y < picture.rows; ++y) {
        // Going row by row leaves any padding between rows out of the digest.
        const unsigned char* row = picture.ptr<unsigned char>(y);
        std::size_t at = 0;
        // A row of 100 bytes gives three blocks of 32; the last 4 bytes go into the tail.
        for (; at + 32 <= rowBytes; at += 32) {
            for (int k = 0; k < 4; ++k) {
                std::uint64_t word;
                // Copied because a row position need not be aligned for a 64-bit read.
                std::memcpy(&word, row + at + 8 * k, sizeof word);
                lanes[k] = mix(lanes[k], word);
            }
        }
        std::uint64_t tail = rowBytes - at;  // the length keeps short tails apart
        for (; at < rowBytes; ++at) {
            // Rotates by one byte, so all of up to 31 tail bytes count; a plain shift would push
            // out the earlier ones.
            tail = (tail << 8) ^ row[at] ^ (tail >> 56);
        }
        lanes[0] = mix(lanes[0], tail);
    }
    std::uint64_t digest = 0;
    for (std::uint64_t lane : lanes) {
        digest = mix(digest, lane);
    }
    return digest;
}

FrozenPictureCheck::FrozenPictureCheck(const FrameSource& source)
    : enabled(source.kind == FrameSource::Kind::VideoFile && !isStream(source)), path(source.path) {}

bool FrozenPictureCheck::stuck(ImageProvider& provider, const cv::Mat& frame) {
    // Tested here as well, because the fingerprint would otherwise be computed before the other
    // overload could return.
    if (!enabled) {
        return false;
    }
    return stuck(frame, pictureFingerprint(frame),
                 [&provider] { return provider.capture.get(cv::CAP_PROP_POS_FRAMES); });
}

bool FrozenPictureCheck::stuck(const cv::Mat& frame, std::uint64_t fingerprint,
                               const std::function<double()>& nextPosition) {
    if (!enabled) {
        return false;
    }
    // A fingerprint match is only a suspicion, as a repeat is: the fresh
    // decode below compares the pixels themselves.
    if (previous != fingerprint) {
        // An empty optional differs from every fingerprint, so the first frame also comes here and
        // sets up the counters.
        previous = fingerprint;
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
    if (!(next >= 1.0)) {
        return false;
    }
    cv::Mat fresh;
    {
        const QuietStandardError quiet;
        cv::VideoCapture capture(path);
        // With next at 251 the frame in hand is number 250, counted from 0. A failed open, seek or
        // read proves nothing, so the file is not called stuck.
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
