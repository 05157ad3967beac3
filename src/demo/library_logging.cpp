#include "demo/library_logging.hpp"

#include <cstdlib>

#include <opencv2/core/utils/logger.hpp>

namespace demo {

void quietLibraryLogging(bool verbose) {
    if (verbose) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_INFO);
        return;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // OpenCV hands this level to FFmpeg when it first registers it; -8 is
    // FFmpeg's "quiet". A value the user set stays.
    ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
    // The window library's warnings (a missing runtime folder, a broken
    // display connection) are replaced by the program's own line.
    ::setenv("QT_LOGGING_RULES", "*.warning=false", 0);
}

}  // namespace demo
