#include "demo/report/library_logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <opencv2/core/utils/logger.hpp>

namespace demo {
namespace {

// Who has the standard error stream. The descriptors are taken once, up
// front: when the process later runs out of them, the libraries stay quiet.
struct StandardError {
    std::recursive_mutex mutex;  // held only for the switching and the program's own writing
    bool quiet = false;
    int real = -1;        // a copy of the stream as the program found it
    int sink = -1;        // /dev/null
    int quietScopes = 0;  // QuietStandardError objects alive
    int turns = 0;        // StandardErrorTurn objects alive (of the thread holding mutex)
};

std::atomic<int> programDescriptor{STDERR_FILENO};

StandardError& standardError() {
    static StandardError state;
    return state;
}

// Points the descriptor at the sink while library scopes are open and no
// program line is being written, else at the real stream. Under the mutex.
void route(StandardError& state) {
    std::fflush(stderr);
    std::cerr.flush();
    const bool toSink = state.quietScopes > 0 && state.turns == 0;
    ::dup2(toSink ? state.sink : state.real, STDERR_FILENO);
}

}  // namespace

void quietLibraryLogging(bool verbose) {
    StandardError& state = standardError();
    {
        const std::lock_guard<std::recursive_mutex> lock(state.mutex);
        state.quiet = !verbose;
        if (!verbose && state.real < 0) {
            state.real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
            state.sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (state.real < 0 || state.sink < 0) {
                state.quiet = false;  // nothing to switch to: the libraries speak
            } else {
                programDescriptor = state.real;
            }
        }
    }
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

int programStandardError() { return programDescriptor; }

QuietStandardError::QuietStandardError() {
    StandardError& state = standardError();
    const std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.quiet) {
        return;
    }
    active = true;
    if (state.quietScopes++ == 0) {
        route(state);
    }
}

QuietStandardError::~QuietStandardError() {
    if (!active) {
        return;
    }
    StandardError& state = standardError();
    const std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (--state.quietScopes == 0) {
        route(state);
    }
}

StandardErrorTurn::StandardErrorTurn() {
    StandardError& state = standardError();
    state.mutex.lock();
    if (state.turns++ == 0 && state.quietScopes > 0) {
        route(state);
    }
}

StandardErrorTurn::~StandardErrorTurn() {
    StandardError& state = standardError();
    if (--state.turns == 0 && state.quietScopes > 0) {
        route(state);
    }
    state.mutex.unlock();
}

}  // namespace demo
