/*
 * Writes a frame number into the bottom-left corner of a picture as black and white cells, lowest
 * bit leftmost, and reads it back from a shown copy. Both directions share the cell size and bit
 * count, so they must change together.
 */
#include "demo/output/frame_stamp.hpp"

#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

namespace demo {

bool frameStampsWanted() { return std::getenv("POSE_DEMO_STAMP_FRAMES") != nullptr; }

// Only the low 16 bits are drawn, so 65536 reads back as 0. For 5, cells 0 and 2 are white.
void stampFrameNumber(cv::Mat& picture, std::int64_t number) {
    const int top = picture.rows - kFrameStampCell;
    for (int bit = 0; bit < kFrameStampBits; ++bit) {
        const bool set = ((number >> bit) & 1) != 0;
        cv::rectangle(picture, cv::Rect(bit * kFrameStampCell, top, kFrameStampCell, kFrameStampCell),
                      set ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
    }
}

std::int64_t readFrameStamp(const cv::Mat& shown, const cv::Size& pictureSize, cv::Point origin, double scale) {
    std::int64_t number = 0;
    for (int bit = 0; bit < kFrameStampBits; ++bit) {
        // The cell's centre, where scaling and compression blur it least.
        const double x = (bit + 0.5) * kFrameStampCell;
        const double y = pictureSize.height - 0.5 * kFrameStampCell;
        const cv::Point at(origin.x + static_cast<int>(std::lround(x * scale)),
                           origin.y + static_cast<int>(std::lround(y * scale)));
        // A cell outside the shown picture makes the whole stamp unreadable, and at() must not be
        // reached with such a point.
        if (at.x < 0 || at.y < 0 || at.x >= shown.cols || at.y >= shown.rows) {
            return -1;
        }
        const cv::Vec3b pixel = shown.at<cv::Vec3b>(at);
        const int brightness = (pixel[0] + pixel[1] + pixel[2]) / 3;
        // Mid greys belong to neither colour, so no number is guessed from them.
        if (brightness > 80 && brightness < 175) {
            return -1;
        }
        if (brightness >= 175) {
            number |= std::int64_t{1} << bit;
        }
    }
    return number;
}

}  // namespace demo
