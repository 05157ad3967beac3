#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pose_test {

// The pose_demo under test, as the build registered it.
inline std::string demoBinary() {
    const char* path = std::getenv("POSE_DEMO_BIN");
    return path != nullptr ? path : "pose_demo";
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// pose_demo started in its own working directory, with stdout and stderr in
// files there. The process is killed if the test ends before it does.
class DemoProcess {
public:
    DemoProcess(const std::string& workingDirectory, const std::vector<std::string>& arguments,
                bool withDisplay = true)
        : directory(workingDirectory) {
        pid = fork();
        if (pid == 0) {
            if (chdir(directory.c_str()) != 0) {
                _exit(126);
            }
            const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (!withDisplay) {
                unsetenv("DISPLAY");
                unsetenv("WAYLAND_DISPLAY");
            }
            const std::string binary = demoBinary();
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(binary.c_str()));
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
    }

    ~DemoProcess() {
        if (pid > 0 && !done) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    // True once the process has ended; the status is then available.
    bool finished() {
        if (!done && waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
        }
        return done;
    }

    // Waits up to timeout; false when the process is still running.
    bool waitFor(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The exit code, or -signal when a signal ended the process.
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }
    std::string standardError() const { return readWholeFile(directory + "/stderr.txt"); }
    std::string standardOutput() const { return readWholeFile(directory + "/stdout.txt"); }

private:
    std::string directory;
    pid_t pid = -1;
    int status = 0;
    bool done = false;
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
