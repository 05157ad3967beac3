/*
 * Turns the words of the command line into checked settings, or throws UsageError with a message
 * for the user. parseCommandLine first scans for --output-dir, because that choice changes the
 * option table, then lets Boost.Program_options fill a map of values and passes the map to the
 * read functions, which check the values and copy them into one CommandLine. Their order matters:
 * readSource stores the output folder and the source that the camera, reconnect and jobs checks
 * look at afterwards. Help, version and list-inputs return before those checks. An option that is
 * valid but has no effect can give a warning instead of an error.
 */
#include "demo/demo_options.hpp"

#include "demo/output/video_output.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <sstream>

#include <boost/program_options.hpp>
#include <opencv2/videoio.hpp>

namespace demo {

namespace po = boost::program_options;

namespace {

// Built from kAccurate, the constants readDetection applies for --accurate, so the help text
// follows them when they change.
std::string accurateHelp() {
    std::ostringstream text;
    text << "the settings most accurate on our annotated set: --peak-threshold " << kAccurate.peakThreshold
         << " --limb-threshold " << kAccurate.limbThreshold
         << " (no measurable fps cost on real frames, see docs/accuracy.md)";
    return text.str();
}

// With --output-dir, --output-video is a flag: each input gets NAME.mp4.
po::options_description visibleOptions(bool manyInputs = false) {
    const std::string accurate = accurateHelp();
    // Options with a default_value (model, weights, min-limbs, tracker) are in the map even when
    // the user leaves them out, so the read functions take them directly; the others must be asked
    // for with count() first.
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("camera", po::value<int>()->value_name("N"), "read frames from camera N")
        ("camera-size", po::value<std::string>()->value_name("WxH"), "ask the camera for frames of W by H pixels")
        ("camera-fps", po::value<std::string>()->value_name("N"), "ask the camera for N frames per second")
        ("reconnect", po::value<int>()->value_name("N"),
         "reopen a network stream that stops, up to N tries per outage (default 4; 0: never)")
        ("image", po::value<std::string>()->value_name("PATH"),
         "a still picture: one frame headless (N with --max-frames N), shown in the window until Escape")
        ("model", po::value<std::string>()->value_name("PATH")->default_value("model.bin"),
         "model container, enciphered network description, or plain network")
        ("weights", po::value<std::string>()->value_name("PATH")->default_value(""),
         "enciphered weights file (empty: single-file container)")
        ("keys", po::value<std::string>()->value_name("PATH"),
         "model key file (default: $POSE_MODEL_KEYS)")
        ("no-window", "run headless: no window, no keys")
        ("max-frames", po::value<long>()->value_name("N"), "stop after N frames")
        ("output-video", manyInputs ? po::value<std::string>()->zero_tokens()->implicit_value("")
                                    : po::value<std::string>()->value_name("PATH"),
         "write the drawn frames to PATH (.mp4 or .avi); with --output-dir a flag: NAME.mp4 per input")
        ("output-dir", po::value<std::string>()->value_name("DIR"),
         "many inputs (videos, pictures, folders of them): NAME.jsonl per input in DIR")
        ("json", po::value<std::string>()->value_name("PATH"), "write one JSON line per frame to PATH")
        ("coco-json", po::value<std::string>()->value_name("PATH"),
         "write the whole run's people as a COCO keypoint results file (and PATH's .images.json)")
        ("profile", "print per-stage timing and peak memory to stderr at exit")
        ("quiet", "headless runs: no progress line on stderr")
        ("min-limbs", po::value<int>()->value_name("N")->default_value(5),
         "limbs a person needs to become a skeleton (3 or 4: also half-hidden and upper-body people)")
        ("complete-limbs", "give found people the left-over limbs that reach joints nobody holds (more arms)")
        ("peak-threshold", po::value<double>()->value_name("T"),
         "heatmap value a joint needs, 0.01 to 1 (default 0.3; lower: more joints and people, more false ones)")
        ("limb-threshold", po::value<float>()->value_name("T"),
         "line score a limb needs, 0 to 1 (default 0.2; lower: more limbs, more wrong ones)")
        ("accurate", accurate.c_str())
        ("flip", "also run the network on the mirror image and average the two (half the speed, see docs/accuracy.md)")
        ("scales", po::value<std::string>()->value_name("LIST"),
         "run the network at each scale of its own input size, e.g. 1,0.75,1.25 (up to 4, each 0.05 to 5), and "
         "average the maps on the first one's grid")
        ("scale", po::value<float>()->value_name("F"),
         "the network's own input size (456x256 for the shared one) scaled by F, 0.05 to 5 (0.5: faster, 1.5: finds smaller people)")
        ("tracker", po::value<std::string>()->value_name("KIND")->default_value("frame"),
         "frame: match each frame with the one before; memory: keep missed people and never reuse ids (new "
         "people are tentative, id 0, until seen twice: drawn thin and light grey, without letters or id)")
        ("track-memory", po::value<int>()->value_name("N"),
         "memory tracker: frames a missed person keeps the id (default: half a second of the source)")
        ("verbose", "let the video and window libraries print their own messages")
        ("backend", po::value<std::string>()->value_name("NAME"),
         "run the network on onednn (default: int8 where the network is quantized) or opencv")
        ("threads", po::value<int>()->value_name("N"),
         "run the network on N threads (default: every core; video files: two frames at once, one core each; with "
         "--jobs N, the cores shared among the jobs)")
        ("jobs", po::value<int>()->value_name("N"),
         "with --output-dir: run N inputs at once, each on a network of its own (default 1)")
        ("list-inputs", "print the inputs --output-dir would run (folders opened up), each ended by a NUL byte, and exit")
        ("help,h", "show this help and exit")
        ("version", "show the version and exit");
    // clang-format on
    return options;
}

}  // namespace

// Shows the table in its single-input form, where --output-video takes a PATH. Parsing switches to
// the flag form when --output-dir is present.
std::string usageText() {
    std::ostringstream text;
    text << "Usage: pose_demo [options] [--] [VIDEO]\n"
            "       pose_demo --no-window [options] --output-dir DIR [--] INPUT...\n"
            "Option names are never abbreviated; after -- every argument is an input, even one starting with -.\n"
            "Finds people in each frame of VIDEO (default: camera 0) and draws their skeletons.\n"
            "In the window, s saves the frame as the next free NNNN.png and Escape quits.\n\n"
         << visibleOptions();
    return text.str();
}

// Gives half a second of frames, rounded up: a rate of 30 gives 15, and 25 gives 12.5 and so 13. A
// rate that is zero, negative, not finite or above 1000 is replaced by 30 and gives 15.
int defaultTrackMemory(double framesPerSecond) {
    // Above this a reported rate is not believable; cameras without a rate say 0.
    constexpr double highestRate = 1000.0;
    constexpr double fallbackRate = 30.0;
    // The upper bound also keeps the cast to int in range: the largest result is 500.
    const double rate = std::isfinite(framesPerSecond) && framesPerSecond > 0.0 && framesPerSecond <= highestRate
                            ? framesPerSecond
                            : fallbackRate;
    return static_cast<int>(std::ceil(0.5 * rate));
}

namespace {

// A plain scan made before the real parse, since the table which that parse needs depends on the
// answer. The loop starts at 1 to pass over the program name.
bool namesOutputDirectory(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Words after -- are inputs, so a file that happens to be called --output-dir must not
        // switch the mode.
        if (argument == "--") {
            return false;
        }
        // Both spellings count, --output-dir DIR and --output-dir=DIR. rfind from position 0 can
        // only match at the start of the word, and the = in the prefix keeps a longer name such as
        // --output-directory from matching.
        if (argument == "--output-dir" || argument.rfind("--output-dir=", 0) == 0) {
            return true;
        }
    }
    return false;
}

void readManyInputs(const po::variables_map& values, const std::vector<std::string>& files, DemoOptions& options) {
    options.outputDirectory = values["output-dir"].as<std::string>();
    if (options.outputDirectory.empty()) {
        throw UsageError("--output-dir needs a folder name");
    }
    if (options.window) {
        throw UsageError("--output-dir runs headless: add --no-window");
    }
    // --camera and --image name a single source and --json a single file, while here the inputs
    // are positional and each has a NAME.jsonl of its own.
    for (const char* single : {"camera", "image", "json"}) {
        if (values.count(single) != 0) {
            throw UsageError(std::string("--") + single + " does not go with --output-dir");
        }
    }
    if (files.empty()) {
        throw UsageError("--output-dir needs at least one input");
    }
    options.inputs = files;
    // In this mode --output-video carries no path, so only its presence is kept, apart from
    // outputVideo, which readOutputs then leaves alone.
    options.outputVideoPerInput = values.count("output-video") != 0;
}

// Reading: the words of the command line into values, through the option
// table (with --output-dir, --output-video is a flag).
po::variables_map readValues(int argc, const char* const argv[], bool manyInputs) {
    po::options_description all = visibleOptions(manyInputs);
    // Positional words are collected under the name source. It is added here and not in
    // visibleOptions so that the help does not list it; the -1 below lets it take any number of
    // words.
    all.add_options()("source", po::value<std::vector<std::string>>());
    po::positional_options_description positional;
    positional.add("source", -1);

    po::variables_map values;
    try {
        // Only whole option names: a guessed abbreviation hides a misspelt
        // option (--output-d) or one the user did not mean.
        const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).style(style).run(), values);
        po::notify(values);
    } catch (const po::error& error) {
        // Unknown options, values of the wrong type and a single-valued option given twice arrive
        // here as po::error and leave as UsageError, so a caller handles one type for mistakes of
        // usage.
        throw UsageError(error.what());
    }
    return values;
}

// Where frames come from: the inputs of a many-inputs run, or one video
// file, picture or camera.
void readSource(const po::variables_map& values, bool manyInputs, CommandLine& result) {
    DemoOptions& options = result.options;
    const std::vector<std::string> files =
        values.count("source") != 0 ? values["source"].as<std::vector<std::string>>() : std::vector<std::string>();
    if (manyInputs) {
        readManyInputs(values, files, options);
        return;
    }
    // Each term is 0 or 1, however many files there are, so a sum above 1 means two kinds of
    // source. A file with --image gives 2 and is refused here; three files give 1 and get their
    // own message below. A sum of 0 leaves options.source as constructed, which the help text
    // describes as camera 0.
    const int sources = static_cast<int>(!files.empty()) + static_cast<int>(values.count("camera")) +
                        static_cast<int>(values.count("image"));
    if (sources > 1) {
        throw UsageError("give one source: a video file, --camera or --image");
    }
    if (!files.empty()) {
        // A source is a kind, a camera number and a path: files and pictures leave the number at
        // 0, and a camera leaves the path empty.
        options.source = {FrameSource::Kind::VideoFile, 0, files.front()};
        if (files.size() > 1) {
            // Several inputs only go with an output folder; running the first
            // alone would silently drop the others.
            throw UsageError("one input without --output-dir, got " + std::to_string(files.size()) +
                             " (give --output-dir DIR for many inputs)");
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
}

// The capture mode asked of a camera.
void readCameraMode(const po::variables_map& values, DemoOptions& options) {
    // A many-inputs run leaves options.source as constructed, so its kind alone could still say
    // camera. The output folder is tested for that reason.
    const bool camera = options.outputDirectory.empty() && options.source.kind == FrameSource::Kind::Camera;
    for (const char* name : {"camera-size", "camera-fps"}) {
        if (values.count(name) != 0 && !camera) {
            throw UsageError(std::string("--") + name + " needs a camera source");
        }
    }
    if (values.count("camera-size") != 0) {
        const std::optional<CameraMode> size = parseFrameSize(values["camera-size"].as<std::string>());
        if (!size) {
            throw UsageError("--camera-size must be WxH, two whole numbers from 1 to 16384 (640x480)");
        }
        // Size and rate are independent: giving only one of the two options leaves the other's
        // fields in cameraMode as they were.
        options.cameraMode.width = size->width;
        options.cameraMode.height = size->height;
    }
    if (values.count("camera-fps") != 0) {
        const std::optional<double> rate = parseFramesPerSecond(values["camera-fps"].as<std::string>());
        if (!rate) {
            throw UsageError("--camera-fps must be a number above 0 and at most 1000");
        }
        options.cameraMode.framesPerSecond = *rate;
    }
}

void readReconnect(const po::variables_map& values, CommandLine& result) {
    // Without the option, options.reconnect keeps its initial value. A number out of range is an
    // error, but a valid one that nothing will use only adds a warning and the run goes on.
    if (values.count("reconnect") == 0) {
        return;
    }
    constexpr int kMostAttempts = 100;
    result.options.reconnect = values["reconnect"].as<int>();
    if (result.options.reconnect < 0 || result.options.reconnect > kMostAttempts) {
        throw UsageError("--reconnect must be from 0 to 100");
    }
    // isStream is asked only about a single source; a many-inputs run gets the warning whatever
    // its inputs are.
    if (!result.options.outputDirectory.empty() || !isStream(result.options.source)) {
        result.warnings.push_back("--reconnect has no effect on files, pictures and cameras");
    }
}

void readModel(const po::variables_map& values, const char* keysFromEnvironment, DemoOptions& options) {
    options.model = values["model"].as<std::string>();
    options.weights = values["weights"].as<std::string>();
    // A key file named on the command line wins over the one from the environment, whose pointer
    // is null when there is none. With neither, options.keys stays as it was. Nothing here opens
    // the files, so a wrong path is not noticed while parsing.
    if (values.count("keys") != 0) {
        options.keys = values["keys"].as<std::string>();
    } else if (keysFromEnvironment != nullptr) {
        options.keys = keysFromEnvironment;
    }
}

// Above 5 the shared network's first layers outgrow the engine's largest
// tensor; below 0.05 its input shrinks to a few pixels.
bool scaleAllowed(float scale) {
    // Shared by --scale and --scales, so both accept the same range, ends included.
    constexpr float kSmallestScale = 0.05f;
    constexpr float kLargestScale = 5.0f;
    return std::isfinite(scale) && scale >= kSmallestScale && scale <= kLargestScale;
}

// "1,0.75,1.25": each a whole number, nothing else between the commas.
std::vector<float> parseScales(const std::string& list) {
    // Each scale holds a network of its own in memory.
    constexpr std::size_t kMostScales = 4;
    const std::string wrong = "--scales must be 1 to 4 numbers from 0.05 to 5, separated by commas (1,0.75,1.25)";
    std::vector<float> scales;
    // Each pass takes the text from start up to the next comma or the end of the list. For
    // 1,0.75,1.25 start is 0, then 2, then 7; the third pass finds no comma and ends the loop with
    // three scales.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // The second argument of substr is a length, hence comma - start; npos takes the rest of
        // the list.
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::istringstream text(item);
        float scale = 0.0f;
        text >> std::noskipws >> scale;
        // With noskipws a blank before the number makes the read fail, and the peek refuses what
        // is left after it, so " 0.75" and "0.75x" are both errors. An empty item, from 1,,2 or a
        // trailing comma, is one too. fail() must be asked before peek(), because peek() on a
        // stream already at its end sets the fail bit itself.
        if (item.empty() || text.fail() || text.peek() != std::char_traits<char>::eof() || !scaleAllowed(scale)) {
            throw UsageError(wrong);
        }
        scales.push_back(scale);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Only the upper limit needs a test: the loop adds at least one scale or throws.
    if (scales.size() > kMostScales) {
        throw UsageError(wrong);
    }
    return scales;
}

// What the network and the assembly are asked to do.
void readDetection(const po::variables_map& values, DemoOptions& options) {
    options.minLimbs = values["min-limbs"].as<int>();
    options.completeLimbs = values.count("complete-limbs") != 0;
    constexpr int kLimbCount = 19;
    if (options.minLimbs < 1 || options.minLimbs > kLimbCount) {
        throw UsageError("--min-limbs must be between 1 and 19");
    }
    // Applied before the two threshold options, so an explicit threshold wins wherever it stands
    // on the command line. With --accurate --limb-threshold 0.1 the peak threshold comes from
    // kAccurate and the limb threshold is 0.1.
    if (values.count("accurate") != 0) {
        options.peakThreshold = kAccurate.peakThreshold;
        options.limbThreshold = kAccurate.limbThreshold;
    }
    if (values.count("peak-threshold") != 0) {
        options.peakThreshold = values["peak-threshold"].as<double>();
        // Written as "not inside the range" so that NaN, for which both comparisons are false, is
        // refused as well. Turning it into two "outside" tests would let NaN through; the limb
        // threshold below uses the same form.
        if (!(options.peakThreshold >= velk::vurko::kLowestPeakThreshold &&
              options.peakThreshold <= velk::vurko::kHighestPeakThreshold)) {
            throw UsageError("--peak-threshold must be from 0.01 to 1");
        }
    }
    if (values.count("limb-threshold") != 0) {
        options.limbThreshold = values["limb-threshold"].as<float>();
        if (!(options.limbThreshold >= velk::vurko::kLowestLimbThreshold &&
              options.limbThreshold <= velk::vurko::kHighestLimbThreshold)) {
            throw UsageError("--limb-threshold must be from 0 to 1");
        }
    }
    if (values.count("scale") != 0) {
        options.scale = values["scale"].as<float>();
        if (!scaleAllowed(options.scale)) {
            throw UsageError("--scale must be from 0.05 to 5");
        }
    }
    options.flip = values.count("flip") != 0;
    if (values.count("scales") != 0) {
        // Tested before the list is parsed, so this message comes first even when the list is
        // malformed too.
        if (values.count("scale") != 0) {
            throw UsageError("--scale and --scales do not go together: the first of --scales is the main one");
        }
        options.scales = parseScales(values["scales"].as<std::string>());
    }
}

void readOutputs(const po::variables_map& values, bool manyInputs, DemoOptions& options) {
    if (values.count("max-frames") != 0) {
        options.maxFrames = values["max-frames"].as<long>();
        // A given 0 is refused and not read as "no limit", the meaning it has in
        // BatchSettings::maxFrames. No limit is asked for by leaving the option out.
        if (options.maxFrames < 1) {
            throw UsageError("--max-frames must be at least 1");
        }
    }
    // With many inputs the option is a flag without a path, already noted by readManyInputs, so
    // there is no name to check.
    if (values.count("output-video") != 0 && !manyInputs) {
        options.outputVideo = values["output-video"].as<std::string>();
        // A result of 0 means there is no codec for this name. Asking here stops a misnamed output
        // while parsing, before any frame is read.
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
    // Unlike --json, this also goes with --output-dir, because one file covers the whole run.
    if (values.count("coco-json") != 0) {
        options.cocoJson = values["coco-json"].as<std::string>();
        if (options.cocoJson.empty()) {
            throw UsageError("--coco-json needs a file name");
        }
    }
}

void readEngine(const po::variables_map& values, DemoOptions& options) {
    if (values.count("backend") != 0) {
        options.backend = values["backend"].as<std::string>();
        // The name must match exactly, in lower case: OpenCV is refused.
        if (options.backend != "onednn" && options.backend != "opencv") {
            throw UsageError("--backend must be onednn or opencv");
        }
    }
    if (values.count("threads") != 0) {
        options.threads = values["threads"].as<int>();
        if (options.threads < 1 || options.threads > 1024) {
            throw UsageError("--threads must be from 1 to 1024");
        }
    }
    if (values.count("jobs") != 0) {
        options.jobs = values["jobs"].as<int>();
        if (options.jobs < 1 || options.jobs > 1024) {
            throw UsageError("--jobs must be from 1 to 1024");
        }
        // Relies on readSource having stored the folder. Even --jobs 1 is an error without
        // --output-dir, although it asks for no more than the default.
        if (options.outputDirectory.empty()) {
            throw UsageError("--jobs goes with --output-dir (many inputs)");
        }
    }
}

void readTracker(const po::variables_map& values, CommandLine& result) {
    DemoOptions& options = result.options;
    const std::string tracker = values["tracker"].as<std::string>();
    // The word frame, which is also the table's default, changes nothing and leaves
    // options.tracker at its initial kind; a word other than these two is an error.
    if (tracker == "memory") {
        options.tracker = TrackerKind::Memory;
    } else if (tracker != "frame") {
        throw UsageError("--tracker must be frame or memory, got '" + tracker + "'");
    }
    if (values.count("track-memory") != 0) {
        // 0 is accepted, and a number given without the memory tracker is kept but draws a
        // warning. The default promised in the help depends on the frame rate of the source, which
        // is not known while parsing; defaultTrackMemory works it out from that rate.
        options.trackMemory = values["track-memory"].as<int>();
        if (options.trackMemory < 0) {
            throw UsageError("--track-memory must not be negative");
        }
        if (options.tracker != TrackerKind::Memory) {
            result.warnings.push_back("--track-memory has no effect without --tracker memory");
        }
    }
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const argv[], const char* keysFromEnvironment) {
    // The scan has to come before the parse because --output-video takes a path in one table and
    // nothing in the other. In --output-dir out --output-video a.mp4 the option is a flag and
    // a.mp4 is an input; without --output-dir, a.mp4 would be the file to write.
    const bool manyInputs = namesOutputDirectory(argc, argv);
    const po::variables_map values = readValues(argc, argv, manyInputs);

    CommandLine result;
    // When several of these actions are given, help wins over version and version over
    // list-inputs. They return before the checks below, so --help works beside a value those would
    // refuse, but a line that the option table cannot read has already failed in readValues.
    if (values.count("help") != 0) {
        result.action = Action::Help;
        return result;
    }
    if (values.count("version") != 0) {
        result.action = Action::Version;
        return result;
    }
    if (values.count("list-inputs") != 0) {
        result.action = Action::ListInputs;
        // Neither --output-dir nor --no-window is required for listing. The positional words are
        // taken as they are, and with none of them inputs stays empty.
        if (values.count("source") != 0) {
            result.options.inputs = values["source"].as<std::vector<std::string>>();
        }
        return result;
    }

    DemoOptions& options = result.options;
    // Must be set before readSource, which refuses a many-inputs run that still has a window.
    options.window = values.count("no-window") == 0;
    options.profile = values.count("profile") != 0;
    options.verbose = values.count("verbose") != 0;
    options.quiet = values.count("quiet") != 0;
    readSource(values, manyInputs, result);
    readCameraMode(values, options);
    readReconnect(values, result);
    readModel(values, keysFromEnvironment, options);
    readDetection(values, options);
    readOutputs(values, manyInputs, options);
    readEngine(values, options);
    readTracker(values, result);
    return result;
}

}  // namespace demo
