/*
 * Loads a pose network, runs it on a picture or on a plain grey input, and prints its shapes,
 * timings and, for a picture, the people found. A processing context carries the data through the
 * run: networkInput fills it, medianInference runs the network on it, and the chain's assemble
 * step reads the resulting maps before anything is reported. The optional layer profile and map
 * dump reuse that same context, so they come last. Bad options raise UsageError before the model
 * is loaded, and later failures also leave as exceptions, so a normal return means the network ran
 * and its outputs could be assembled.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "output_guard.hpp"
#include "processing/context.hpp"
#include "tool_arguments.hpp"
#include "utils/binaryio/binary_records.hpp"
#include "utils/failure/failure.hpp"
#include "utils/files/atomic_file.hpp"
#include "vurko/chain/pose_chain.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/pose_types.hpp"

namespace context_key = velk::vurko::context_key;

namespace pose_model_tool {
namespace {

using Clock = std::chrono::steady_clock;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;
using SkeletonList = std::shared_ptr<std::vector<velk::vurko::Skeleton>>;
using velk::vurko::heatmapOutputName;
using velk::vurko::pafOutputName;

// Clock is steady, so a change of the system time during a run can't distort the result. The
// fraction is kept: 1500 microseconds give 1.5.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Joins the sizes with "x", so {1, 3, 256, 456} becomes "1x3x256x456". An empty shape gives an
// empty text.
std::string shapeText(const std::vector<std::size_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? "x" : "") + std::to_string(shape[i]);
    }
    return text;
}

// Name, channels, rows and cols, then the floats channel by channel.
void dumpOutput(const std::string& name, const std::vector<cv::Mat>& maps, std::ofstream& out) {
    namespace bio = velk::utils::binaryio;
    // The size is taken from the first map and written once for the whole list, so the maps must
    // all have the same size. An empty list is written as its name and three zeros, with no floats
    // after them.
    const int rows = maps.empty() ? 0 : maps.front().rows;
    const int cols = maps.empty() ? 0 : maps.front().cols;
    bio::saveStringBin(name, out);
    bio::saveIntBin(static_cast<int>(maps.size()), out);
    bio::saveIntBin(rows, out);
    bio::saveIntBin(cols, out);
    for (const cv::Mat& map : maps) {
        // Reads rows * cols floats in one go from the start of the map, which holds only for
        // continuous, single-channel float maps.
        bio::saveFloats(map.ptr<float>(), rows * cols, out);
    }
}

// What the assembly found on the picture: "people: N", then one line per person, left to right as found.
void printPeople(const std::vector<velk::vurko::Skeleton>& people) {
    std::cout << "people: " << people.size() << "\n";
    for (const velk::vurko::Skeleton& person : people) {
        std::cout << "person " << person.id << ": " << person.keypoints.size() << " joints\n";
    }
}

// A whole number from 1 to 1000000, or a usage error naming the option.
int positiveCount(const std::string& text, const std::string& option) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        // Text that isn't a number, or one too large for long, ends here and is refused below with
        // the same message as a number out of range.
        used = 0;
    }
    // Comparing used with the text's length refuses trailing characters: for "12ab" stol stops
    // after 2 of 4. The upper limit also keeps the cast to int below from losing anything.
    if (used == 0 || used != text.size() || value < 1 || value > 1000000) {
        throw UsageError(option + " must be a whole number from 1 to 1000000");
    }
    return static_cast<int>(value);
}

// The engine's per-step table: every step in running order with its share,
// then the totals per kind of step.
void printLayerProfile(const std::string& table, int repeat) {
    // One line of the table: name, kind, kernel and milliseconds, separated by tabs in that order.
    struct Row {
        std::string name, kind, kernel;
        double milliseconds;
    };
    std::vector<Row> rows;
    std::istringstream lines(table);
    double total = 0.0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Row row;
        std::string time;
        // A line with fewer than four fields is skipped and counts neither in the rows nor in the
        // total.
        if (!std::getline(fields, row.name, '\t') || !std::getline(fields, row.kind, '\t') ||
            !std::getline(fields, row.kernel, '\t') || !std::getline(fields, time)) {
            continue;
        }
        row.milliseconds = std::stod(time);
        total += row.milliseconds;
        rows.push_back(std::move(row));
    }
    // Percentage of the summed time: 2 ms of a total of 8 give 25.0. An empty table or all-zero
    // times would divide by zero, so they give 0.
    const auto share = [total](double ms) { return total > 0.0 ? 100.0 * ms / total : 0.0; };
    std::cout << "layer profile (median of " << repeat << " runs, ms):\n" << std::fixed;
    std::cout << std::setw(8) << "ms" << std::setw(8) << "share"
              << "  " << std::left << std::setw(14) << "kind" << std::setw(34) << "kernel"
              << "layer\n"
              << std::right;
    // Sorted by kind, so the totals come out in alphabetical order and not in running order. A new
    // kind starts at 0 steps and 0 ms.
    std::map<std::string, std::pair<int, double>> byKind;
    for (const Row& row : rows) {
        // Width 7 plus the percent sign fills the 8 columns of the "share" heading. Alignment and
        // precision stay set on the stream, unlike the width, so each row sets its precision again
        // and ends by going back to right alignment for the next row's numbers.
        std::cout << std::setprecision(3) << std::setw(8) << row.milliseconds << std::setprecision(1) << std::setw(7)
                  << share(row.milliseconds) << "%  " << std::left << std::setw(14) << row.kind << std::setw(34)
                  << row.kernel << row.name << "\n"
                  << std::right;
        auto& kind = byKind[row.kind];
        ++kind.first;
        kind.second += row.milliseconds;
    }
    for (const auto& kind : byKind) {
        std::cout << "total " << kind.first << ": " << kind.second.first << " steps, " << std::setprecision(3)
                  << kind.second.second << " ms (" << std::setprecision(1) << share(kind.second.second) << "%)\n";
    }
    std::cout << "total: " << rows.size() << " steps, " << std::setprecision(3) << total << " ms\n";
}

// The engine's load settings from --backend, --precision and --threads.
velk::vurko::HumanPoseCNNBlock::EngineSettings engineSettings(const Arguments& arguments) {
    // An option that isn't given adds no entry, so nothing is passed to the engine for it.
    velk::vurko::HumanPoseCNNBlock::EngineSettings settings;
    const std::string backend = arguments.optional("backend");
    if (!backend.empty()) {
        if (backend != "opencv" && backend != "onednn") {
            throw UsageError("--backend must be opencv or onednn");
        }
        settings.emplace_back("BACKEND", backend);
    }
    const std::string precision = arguments.optional("precision");
    if (!precision.empty()) {
        if (precision != "int8" && precision != "f32") {
            throw UsageError("--precision must be int8 or f32");
        }
        settings.emplace_back("INFERENCE_PRECISION", precision);
    }
    if (arguments.has("threads")) {
        // Parsed and printed again, so the engine gets plain digits: "08" is passed on as "8".
        settings.emplace_back("THREADS", std::to_string(positiveCount(arguments.optional("threads"), "--threads")));
    }
    return settings;
}

// The network's input: the picture letterboxed as the program does, or a plain grey one.
velk::processing::Context networkInput(velk::vurko::PoseChain& chain, const std::string& picturePath) {
    const velk::vurko::HumanPoseCNNBlock& network = chain.network();
    // The second entry of the input's shape is taken as the channel count, so the layout must be
    // batch, channels, height, width.
    const int channels = static_cast<int>(network.inputs().at(0).shape[1]);
    const cv::Size inputSize(network.inputWidth(), network.inputHeight());
    velk::processing::Context context;
    if (picturePath.empty()) {
        // The grey input is already at the network's size, so no resize block runs and the window
        // that block would otherwise work out is set here to the whole input.
        velk::processing::put(context, context_key::networkInput,
                              cv::Mat(inputSize, CV_8UC(channels), cv::Scalar::all(velk::vurko::letterboxBorder)));
        velk::processing::put(
            context, context_key::window,
            cv::Rect_<float>(0.0f, 0.0f, static_cast<float>(inputSize.width), static_cast<float>(inputSize.height)));
        return context;
    }
    const cv::Mat picture = cv::imread(picturePath, cv::IMREAD_COLOR);
    // imread reports a missing or undecodable file by an empty matrix and not by an exception.
    if (picture.empty()) {
        velk::utils::fail("Can't read the picture " + picturePath);
    }
    velk::processing::put(context, context_key::image, picture);
    velk::vurko::ResizeHPEBlock resize = chain.letterbox();
    resize(context);
    return context;
}

// One inference, or a warm-up and then `repeat` timed ones: the median in ms.
double medianInference(velk::vurko::HumanPoseCNNBlock& network, velk::processing::Context& context, int repeat) {
    std::vector<double> times;
    // The warm-up is an extra run, so repeat 4 means five inferences. With repeat 1 the single run
    // is timed as it is, first-run costs included.
    for (int i = 0; i < (repeat > 1 ? repeat + 1 : 1); ++i) {
        const auto inferStart = Clock::now();
        network(context);
        times.push_back(millisecondsSince(inferStart));
    }
    if (repeat > 1) {
        // Must come before the sort, while the warm-up is still the first entry.
        times.erase(times.begin());
    }
    std::sort(times.begin(), times.end());
    // An even count takes the mean of the two middle times: sorted times of 10, 12, 14 and 30 ms
    // give 13. The list is never empty, because at least one run is made.
    return times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

// What was loaded and how it ran: inputs, outputs and their shapes, load time, the engine's report, the time.
void printCheckReport(const velk::vurko::HumanPoseCNNBlock& network, double loadMs, double inferMs, int repeat) {
    for (const auto& input : network.inputs()) {
        std::cout << "input " << input.name << ": " << shapeText(input.shape) << "\n";
    }
    std::cout << "outputs:";
    for (const auto& name : network.outputNames()) {
        std::cout << " " << name;
    }
    std::cout << "\n";
    std::cout << "output " << heatmapOutputName << ": " << shapeText(network.heatmapShape()) << "\n";
    std::cout << "output " << pafOutputName << ": " << shapeText(network.pafShape()) << "\n";
    // Stays in force for both the load and the inference time, so each is shown with one decimal.
    std::cout << std::fixed << std::setprecision(1);
    std::cout << "load: " << loadMs << " ms\n";
    std::cout << network.engineReport();
    std::cout << "inference: " << inferMs << " ms";
    if (repeat > 1) {
        std::cout << " (median of " << repeat << ")";
    }
    std::cout << "\n";
}

// Both map lists of the context, written beside dumpPath and renamed into place only when complete.
void dumpMaps(const std::string& dumpPath, const velk::processing::Context& context) {
    velk::utils::files::TemporaryFile file(dumpPath, 0666);
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    // The record writers' own message names neither the file nor the cause.
    const auto cantWrite = [&dumpPath](int errorNumber) {
        // An error number of 0 means the system gave no cause, and strerror would then describe a
        // success.
        return std::runtime_error("Fail. Can't write " + dumpPath + ": " +
                                  (errorNumber != 0 ? std::strerror(errorNumber) : "the stream failed"));
    };
    if (!out.is_open()) {
        throw cantWrite(errno);
    }
    try {
        dumpOutput(heatmapOutputName, *velk::processing::get(context, context_key::heatmaps), out);
        dumpOutput(pafOutputName, *velk::processing::get(context, context_key::pafs), out);
        // Cleared so that a number left over from an earlier call isn't reported as the reason if
        // closing fails.
        errno = 0;
        out.close();
    } catch (const std::runtime_error&) {
        throw cantWrite(errno);
    }
    // close writes out what is still buffered and reports failure through the stream's state, not
    // by throwing by default. Without this check a full disk noticed only at that point would pass
    // for success.
    if (!out) {
        throw cantWrite(errno);
    }
    // Only after the close and its check, so the file that takes the final name has all its bytes.
    file.commit();
    std::cout << "wrote " << dumpPath << "\n";
}

}  // namespace

int runCheck(const Arguments& arguments) {
    if (!arguments.positional().empty()) {
        throw UsageError("check takes no positional arguments");
    }
    const std::string modelPath = arguments.required("model");
    const std::string weightsPath = arguments.optional("weights");
    const std::string picturePath = arguments.optional("image");
    // Done with the other option checks, before the model is loaded and long before the dump is
    // written.
    refuseOutputsOverInputs(arguments, {"model", "weights", "keys", "image"}, {"dump"});
    const velk::vurko::HumanPoseCNNBlock::EngineSettings settings = engineSettings(arguments);
    const int repeat = arguments.has("repeat") ? positiveCount(arguments.optional("repeat"), "--repeat") : 1;

    const auto loadStart = Clock::now();
    velk::vurko::PoseChainSettings chainSettings;
    chainSettings.modelPath = modelPath;
    chainSettings.weightsPath = weightsPath;
    chainSettings.keyFilePath = arguments.optional("keys");
    chainSettings.engine = settings;
    velk::vurko::PoseChain chain(chainSettings);
    // A reference into the chain, so the chain must live as long as the network is used.
    velk::vurko::HumanPoseCNNBlock& network = chain.network();
    const double loadMs = millisecondsSince(loadStart);

    velk::processing::Context context = networkInput(chain, picturePath);
    const double inferMs = medianInference(network, context, repeat);
    // The outputs must have the layout pose_demo assembles skeletons from.
    try {
        // Runs outside the timed part, so the reported time is the network's alone. It needs the
        // maps of the inference above, and a misfit ends the check before any report is printed.
        chain.assemble(context);
    } catch (const std::exception& error) {
        velk::utils::fail(std::string("The network's outputs do not fit pose_demo: ") + error.what());
    }

    printCheckReport(network, loadMs, inferMs, repeat);
    // The grey input shows nobody, so its skeletons are left out of the report.
    if (!picturePath.empty()) {
        printPeople(*velk::processing::get(context, context_key::skeletons));
    }
    if (arguments.flag("profile-layers")) {
        // Twenty runs unless --repeat says otherwise: a median of one is no profile.
        const int runs = arguments.has("repeat") ? repeat : 20;
        // These runs are separate from the timed ones above: with --profile-layers and no
        // --repeat, the inference time comes from one run and the table from twenty.
        printLayerProfile(network.profileLayers(context, runs), runs);
    }
    const std::string dumpPath = arguments.optional("dump");
    if (!dumpPath.empty()) {
        dumpMaps(dumpPath, context);
    }
    return 0;
}

}  // namespace pose_model_tool
