#pragma once

#include <optional>
#include <string>

namespace cv {
class VideoCapture;
}

namespace demo {

// A capture mode asked of a camera; 0 in a field: not asked.
struct CameraMode {
    int width = 0;
    int height = 0;
    double framesPerSecond = 0.0;

    bool asked() const { return width > 0 || framesPerSecond > 0.0; }
};

// "WxH" (an x or X between two whole numbers of 1 to 16384), or nothing.
std::optional<CameraMode> parseFrameSize(const std::string& text);

// A rate above 0 and at most 1000, written as a plain number, or nothing.
std::optional<double> parseFramesPerSecond(const std::string& text);

// Asks capture for the asked parts of wanted, then reads back what it
// delivers. Returns one line for the user when that differs from what was
// asked (a rate within 1% counts as the same), else "". sourceName names the
// camera in the line ("camera 0 delivers ...").
std::string requestCameraMode(cv::VideoCapture& capture, const CameraMode& wanted, const std::string& sourceName);

}  // namespace demo
