#include "demo/video_output.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "demo/demo_options.hpp"
#include "demo/library_logging.hpp"
#include "demo/video_file_check.hpp"

namespace demo {

namespace {
constexpr double kDefaultFrameRate = 25.0;
}

VideoOutput::VideoOutput(std::string path, double frameRate)
    : path(std::move(path)), frameRate(frameRate > 0.0 ? frameRate : kDefaultFrameRate) {
    // The writer opens only with the first frame; an unwritable place should
    // show at start-up, not after the window is up.
    if (!std::ofstream(this->path)) {
        throw std::runtime_error("cannot write " + this->path);
    }
}

void VideoOutput::write(const cv::Mat& picture) {
    if (!writer.isOpened()) {
        size = picture.size();
        bool opened = false;
        {
            const QuietStandardError quiet;
            opened = writer.open(path, fourccForPath(path), frameRate, size, true);
        }
        if (!opened) {
            throw std::runtime_error("cannot write " + path + ": the encoder refuses frames of " +
                                     std::to_string(size.width) + "x" + std::to_string(size.height) + " pixels");
        }
    }
    // The writer drops frames of any other size without a word; keep them.
    if (picture.size() != size) {
        cv::resize(picture, resized, size);
        writer.write(resized);
    } else {
        writer.write(picture);
    }
    ++written;
}

void VideoOutput::close(bool readBack) {
    if (!writer.isOpened()) {
        return;
    }
    writer.release();
    if (readBack) {
        checkVideoFile(path, written);
    }
}

}  // namespace demo
