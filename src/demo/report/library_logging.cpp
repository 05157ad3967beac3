#include "demo/report/library_logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <opencv2/core/utils/logger.hpp>

namespace demo {
namespace {
bool quiet = false;

std::recursive_mutex& standardErrorTurn() {
    static std::recursive_mutex turn;
    return turn;
}
}  // namespace

std::unique_lock<std::recursive_mutex> lockStandardError() {
    return std::unique_lock<std::recursive_mutex>(standardErrorTurn());
}

void quietLibraryLogging(bool verbose) {
    quiet = !verbose;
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

QuietStandardError::QuietStandardError() {
    if (!quiet) {
        return;
    }
    turn = lockStandardError();
    std::fflush(stderr);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) {
        return;
    }
    saved = ::dup(STDERR_FILENO);
    if (saved >= 0) {
        ::dup2(sink, STDERR_FILENO);
    }
    ::close(sink);
}

QuietStandardError::~QuietStandardError() {
    if (saved >= 0) {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
}

}  // namespace demo
