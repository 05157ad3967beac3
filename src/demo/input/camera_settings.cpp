/*
 * Turns size and rate texts into numbers and negotiates them with an opened capture. The parsers
 * accept a text whole or return nothing, so a caller never gets half a mode. The request sets the
 * wanted values, ignores what the setters return and judges by reading the properties back; text
 * comes out only when an asked part differs.
 */
#include "demo/input/camera_settings.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include <opencv2/videoio.hpp>

namespace demo {

namespace {

constexpr long kLargestSide = 16384;
constexpr double kHighestRate = 1000.0;
constexpr double kRateTolerance = 0.01;  // 29.97 is what a camera asked for 30 gives

// A whole number of 1 to kLargestSide written with digits only.
std::optional<int> parseSide(const std::string& text) {
    // These checks come before std::stol, which would accept a sign or leading blanks and throw on
    // a number too long for it. Five digits fit a long, so 99999 gets through here and fails the
    // range test.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    if (value < 1 || value > kLargestSide) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::string rateText(double rate) {
    std::ostringstream text;
    // Rounds to hundredths: 29.97003 prints as 29.97, and 30 prints without decimals.
    text << std::round(rate * 100.0) / 100.0;
    return text.str();
}

std::string modeText(int width, int height, double rate) {
    std::string text;
    // Either part may be missing: 1280, 720, 30 gives "1280x720 at 30 fps", while 0, 0, 30 gives
    // "30 fps".
    if (width > 0) {
        text = std::to_string(width) + "x" + std::to_string(height);
    }
    if (rate > 0.0) {
        text += (text.empty() ? "" : " at ") + rateText(rate) + " fps";
    }
    return text;
}

}  // namespace

std::optional<CameraMode> parseFrameSize(const std::string& text) {
    // Splits at the first cross only; in "640x480x2" the height text becomes "480x2", which
    // parseSide refuses.
    const std::size_t cross = text.find_first_of("xX");
    if (cross == std::string::npos) {
        return std::nullopt;
    }
    const std::optional<int> width = parseSide(text.substr(0, cross));
    const std::optional<int> height = parseSide(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    CameraMode mode;
    mode.width = *width;
    mode.height = *height;
    return mode;
}

std::optional<double> parseFramesPerSecond(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double rate = std::strtod(text.c_str(), &end);
    // For "1.2.3" strtod stops at the second point, so end falls short of the text's end and the
    // rate is refused; a lone "." converts nothing and fails the same way.
    if (end != text.c_str() + text.size() || !(rate > 0.0) || rate > kHighestRate) {
        return std::nullopt;
    }
    return rate;
}

std::string requestCameraMode(cv::VideoCapture& capture, const CameraMode& wanted, const std::string& sourceName) {
    // A camera takes the size before the rate: the rates it offers depend on the size.
    if (wanted.width > 0) {
        capture.set(cv::CAP_PROP_FRAME_WIDTH, wanted.width);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, wanted.height);
    }
    if (wanted.framesPerSecond > 0.0) {
        capture.set(cv::CAP_PROP_FPS, wanted.framesPerSecond);
    }
    const int width = static_cast<int>(std::lround(capture.get(cv::CAP_PROP_FRAME_WIDTH)));
    const int height = static_cast<int>(std::lround(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    double rate = capture.get(cv::CAP_PROP_FPS);
    // An unusable reading becomes 0, which is reported as an unknown rate and differs from any
    // rate asked for.
    if (!std::isfinite(rate) || rate < 0.0) {
        rate = 0.0;
    }
    const bool sizeDiffers = wanted.width > 0 && (width != wanted.width || height != wanted.height);
    // The tolerance scales with the request: for 30 it is 0.3, so 29.97 passes and 29 is reported.
    const bool rateDiffers = wanted.framesPerSecond > 0.0 &&
                             std::abs(rate - wanted.framesPerSecond) > kRateTolerance * wanted.framesPerSecond;
    if (!sizeDiffers && !rateDiffers) {
        return "";
    }
    const std::string delivered =
        modeText(width, height, 0.0) + (rate > 0.0 ? " at " + rateText(rate) + " fps" : " at an unreported rate");
    return sourceName + " delivers " + delivered + " (asked for " +
           modeText(wanted.width, wanted.height, wanted.framesPerSecond) + ")";
}

}  // namespace demo
