#include "demo/demo_options.hpp"

#include "demo/video_output.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/program_options.hpp>
#include <opencv2/videoio.hpp>

namespace demo {

namespace po = boost::program_options;

namespace {

po::options_description visibleOptions() {
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("camera", po::value<int>()->value_name("N"), "read frames from camera N")
        ("image", po::value<std::string>()->value_name("PATH"), "serve a still picture as every frame")
        ("model", po::value<std::string>()->value_name("PATH")->default_value("model.bin"),
         "model container, enciphered network description, or plain network")
        ("weights", po::value<std::string>()->value_name("PATH")->default_value(""),
         "enciphered weights file (empty: single-file container)")
        ("keys", po::value<std::string>()->value_name("PATH"),
         "model key file (default: $POSE_MODEL_KEYS)")
        ("no-window", "run headless: no window, no keys")
        ("max-frames", po::value<long>()->value_name("N"), "stop after N frames")
        ("output-video", po::value<std::string>()->value_name("PATH"),
         "write the drawn frames to PATH (.mp4 or .avi)")
        ("json", po::value<std::string>()->value_name("PATH"), "write one JSON line per frame to PATH")
        ("profile", "print per-stage timing and peak memory to stderr at exit")
        ("help,h", "show this help and exit")
        ("version", "show the version and exit");
    // clang-format on
    return options;
}

}  // namespace

std::string usageText() {
    std::ostringstream text;
    text << "Usage: pose_demo [options] [VIDEO]\n"
            "Finds people in each frame of VIDEO (default: camera 0) and draws their skeletons.\n"
            "In the window, s saves the frame as the next free NNNN.png and Escape quits.\n\n"
         << visibleOptions();
    return text.str();
}

CommandLine parseCommandLine(int argc, const char* const argv[], const char* keysFromEnvironment) {
    po::options_description all = visibleOptions();
    all.add_options()("source", po::value<std::vector<std::string>>());
    po::positional_options_description positional;
    positional.add("source", -1);

    po::variables_map values;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), values);
        po::notify(values);
    } catch (const po::error& error) {
        throw UsageError(error.what());
    }

    CommandLine result;
    if (values.count("help") != 0) {
        result.action = Action::Help;
        return result;
    }
    if (values.count("version") != 0) {
        result.action = Action::Version;
        return result;
    }

    DemoOptions& options = result.options;
    const std::vector<std::string> files =
        values.count("source") != 0 ? values["source"].as<std::vector<std::string>>() : std::vector<std::string>();
    const int sources = static_cast<int>(!files.empty()) + static_cast<int>(values.count("camera")) +
                        static_cast<int>(values.count("image"));
    if (sources > 1) {
        throw UsageError("give one source: a video file, --camera or --image");
    }
    if (!files.empty()) {
        options.source = {FrameSource::Kind::VideoFile, 0, files.front()};
        if (files.size() > 1) {
            std::string ignored;
            for (std::size_t i = 1; i < files.size(); ++i) {
                ignored += " " + files[i];
            }
            result.warnings.push_back("ignoring extra arguments:" + ignored);
        }
    } else if (values.count("image") != 0) {
        options.source = {FrameSource::Kind::StillImage, 0, values["image"].as<std::string>()};
    } else if (values.count("camera") != 0) {
        const int camera = values["camera"].as<int>();
        if (camera < 0) {
            throw UsageError("--camera must not be negative");
        }
        options.source = {FrameSource::Kind::Camera, camera, ""};
    }

    options.model = values["model"].as<std::string>();
    options.weights = values["weights"].as<std::string>();
    if (values.count("keys") != 0) {
        options.keys = values["keys"].as<std::string>();
    } else if (keysFromEnvironment != nullptr) {
        options.keys = keysFromEnvironment;
    }
    options.window = values.count("no-window") == 0;
    options.profile = values.count("profile") != 0;
    if (values.count("max-frames") != 0) {
        options.maxFrames = values["max-frames"].as<long>();
        if (options.maxFrames < 1) {
            throw UsageError("--max-frames must be at least 1");
        }
    }
    if (values.count("output-video") != 0) {
        options.outputVideo = values["output-video"].as<std::string>();
        if (fourccForPath(options.outputVideo) == 0) {
            throw UsageError("--output-video must name a .mp4 or .avi file");
        }
    }
    if (values.count("json") != 0) {
        options.json = values["json"].as<std::string>();
        if (options.json.empty()) {
            throw UsageError("--json needs a file name");
        }
    }
    return result;
}

}  // namespace demo
