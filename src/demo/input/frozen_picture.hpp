#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "demo/input/frame_source.hpp"

namespace demo {

// A 64-bit digest of a picture's size, type and pixels: equal pictures give
// equal digests, and different ones almost never collide (a collision only
// asks for one needless confirmation). One pass over the pixels, much cheaper
// than keeping a copy of the frame.
std::uint64_t pictureFingerprint(const cv::Mat& picture);

// Notices a video file whose decoder keeps returning one picture while the
// file goes on. The video library does this when the picture size changes
// mid-stream (clips of different sizes joined without re-encoding): it keeps
// the first size, fails to convert the larger pictures and hands back the
// last good one, and its size properties never change. A still scene repeats
// a picture too, so a repeat is only a suspicion: it is confirmed when a
// fresh capture of the file, positioned at the same frame, decodes a
// different picture. Cameras, still images and network streams are not
// checked (they cannot be reopened at a position).
class FrozenPictureCheck {
public:
    explicit FrozenPictureCheck(const FrameSource& source);

    // Call with each frame read from provider, in order, right after its
    // read. True when the picture is stuck; the caller should stop reading.
    bool stuck(ImageProvider& provider, const cv::Mat& frame);
    // The same for a file read elsewhere: fingerprint is
    // pictureFingerprint(frame), taken where it costs least (the reader's
    // thread); nextPosition gives the file's position right after this frame
    // was read (the number of the next frame) and is asked only when a repeat
    // needs confirming.
    bool stuck(const cv::Mat& frame, std::uint64_t fingerprint, const std::function<double()>& nextPosition);

private:
    bool differsFromFreshDecode(const cv::Mat& frame, double next) const;

    bool enabled;
    std::string path;
    std::optional<std::uint64_t> previous;  // the fingerprint of the frame before
    std::int64_t repeats = 0;
    std::int64_t nextConfirmation = 0;
};

// The warning line for a stuck file, naming the frames that were read.
void warnFrozenPicture(const FrameSource& source, std::int64_t framesRead);

}  // namespace demo
