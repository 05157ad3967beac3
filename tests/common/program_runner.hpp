#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>

#include "test_files.hpp"
#include "x_window.hpp"

#if defined(BOOST_POSIX_API)
#include <sys/wait.h>
#endif

namespace pose_test {

// The pose_demo under test, as the build registered it: $POSE_DEMO_BIN, else
// the path the build compiled in.
inline std::string demoBinary() {
    const char* path = std::getenv("POSE_DEMO_BIN");
#ifdef POSE_DEMO_BIN
    return path != nullptr ? path : POSE_DEMO_BIN;
#else
    return path != nullptr ? path : "pose_demo";
#endif
}

// pose_demo started in its own working directory, with stdout and stderr in
// files there. The process is killed if the test ends before it does.
class DemoProcess {
public:
    DemoProcess(const std::string& workingDirectory, const std::vector<std::string>& arguments, bool withDisplay = true)
        : directory(workingDirectory) {
        boost::process::environment environment = boost::this_process::environment();
        if (!withDisplay) {
            environment.erase("DISPLAY");
            environment.erase("WAYLAND_DISPLAY");
        }
        child = boost::process::child(boost::process::exe = demoBinary(), boost::process::args = arguments,
                                      boost::process::start_dir = directory, environment,
                                      boost::process::std_out > emptied(outputPath()),
                                      boost::process::std_err > emptied(errorPath()));
    }

    ~DemoProcess() {
        std::error_code ignored;
        if (child.valid() && child.running(ignored)) {
            child.terminate(ignored);
        }
    }

    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    // True once the process has ended; the exit code is then available.
    bool finished() {
        std::error_code ignored;
        return !child.running(ignored);
    }

    // Waits up to timeout; false when the process is still running.
    bool waitFor(std::chrono::seconds timeout) {
        return waitUntil([this] { return finished(); }, timeout, std::chrono::milliseconds(20));
    }

    // The exit code, or -signal when a signal ended the process.
    int exitCode() const {
#if defined(BOOST_POSIX_API)
        const int status = child.native_exit_code();
        if (WIFSIGNALED(status)) {
            return -WTERMSIG(status);
        }
#endif
        return child.exit_code();
    }
    std::string standardError() const { return readFileText(errorPath()); }
    // For sending the process a signal.
    int pid() const { return child.id(); }
    std::string standardOutput() const { return readFileText(outputPath()); }

private:
    std::string outputPath() const { return directory + "/stdout.txt"; }
    std::string errorPath() const { return directory + "/stderr.txt"; }

    std::string directory;
    boost::process::child child;
};

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace pose_test
