#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "demo/frame_source.hpp"

namespace demo {

struct DemoOptions {
    FrameSource source;  // camera 0 unless a file, --camera or --image says otherwise
    std::string model = "model.bin";
    std::string weights;
    std::string keys;  // key file of the model container
    bool window = true;
    long maxFrames = 0;  // 0: no limit
    std::string outputVideo;
    std::string json;
    bool profile = false;
};

enum class Action { Run, Help, Version };

struct CommandLine {
    Action action = Action::Run;
    DemoOptions options;
    std::vector<std::string> warnings;  // one line each, for stderr
};

// A command line that cannot be run; the program exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// keysFromEnvironment is the default of --keys (the POSE_MODEL_KEYS value, or null).
CommandLine parseCommandLine(int argc, const char* const argv[], const char* keysFromEnvironment);

std::string usageText();

}  // namespace demo
