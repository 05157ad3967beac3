#include <chrono>
#include <fstream>
#include <iostream>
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
#include "utils/files/atomic_file.hpp"
#include "vurko/human_pose_cnn_block_impl.hpp"
#include "vurko/human_pose_hll_block.hpp"
#include "vurko/resize_hpe_block.hpp"

namespace pose_model_tool {
namespace {

using Clock = std::chrono::steady_clock;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;
using Impl = velk::vurko::HumanPoseCNNBlock::HumanPoseCNNBlockImpl;

constexpr const char* heatmapOutputName = "Mconv7_stage2_L2";
constexpr const char* pafOutputName = "Mconv7_stage2_L1";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string shapeText(const dimensions_t& dims) {
    std::string text;
    for (std::size_t i = 0; i < dims.ranks; ++i) {
        text += (i ? "x" : "") + std::to_string(dims.dims[i]);
    }
    return text;
}

// Name, channels, rows and cols, then the floats channel by channel.
void dumpOutput(const std::string& name, const std::vector<cv::Mat>& maps, std::ofstream& out) {
    namespace bio = velk::utils::binaryio;
    const int rows = maps.empty() ? 0 : maps.front().rows;
    const int cols = maps.empty() ? 0 : maps.front().cols;
    bio::saveStringBin(name, out);
    bio::saveIntBin(static_cast<int>(maps.size()), out);
    bio::saveIntBin(rows, out);
    bio::saveIntBin(cols, out);
    for (const cv::Mat& map : maps) {
        bio::saveFloats(map.ptr<float>(), rows * cols, out);
    }
}

}  // namespace

int runCheck(const Arguments& arguments) {
    if (!arguments.positional().empty()) {
        throw UsageError("check takes no positional arguments");
    }
    const std::string modelPath = arguments.required("model");
    const std::string weightsPath = arguments.optional("weights");
    const std::string picturePath = arguments.optional("image");
    refuseOutputsOverInputs(arguments, {"model", "weights", "keys", "image"}, {"dump"});

    const auto loadStart = Clock::now();
    Impl network(arguments.optional("keys"));
    network.init(modelPath, weightsPath, 1.0f);
    const double loadMs = millisecondsSince(loadStart);

    const dimensions_t& inputDims = network.inputs().at(0).dims;
    const int channels = static_cast<int>(inputDims.dims[1]);
    const cv::Size inputSize(static_cast<int>(inputDims.dims[3]), static_cast<int>(inputDims.dims[2]));
    velk::processing::Context context;
    if (picturePath.empty()) {
        context.put("image@hpe_in", cv::Mat(inputSize, CV_8UC(channels), cv::Scalar::all(128)));
        context.put("window", cv::Rect_<float>(0.0f, 0.0f, static_cast<float>(inputSize.width),
                                               static_cast<float>(inputSize.height)));
    } else {
        const cv::Mat picture = cv::imread(picturePath, cv::IMREAD_COLOR);
        if (picture.empty()) {
            throw std::runtime_error("Fail. Can't read the picture " + picturePath);
        }
        context.put("image", picture);
        velk::vurko::ResizeHPEBlock resize(inputSize, 128);
        resize(context);
    }

    const auto inferStart = Clock::now();
    network.run(context);
    const double inferMs = millisecondsSince(inferStart);
    // The outputs must have the layout pose_demo assembles skeletons from.
    try {
        velk::vurko::HumanPoseHLLBlock assembly;
        assembly(context);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Fail. The network's outputs do not fit pose_demo: ") + error.what());
    }

    for (const auto& input : network.inputs()) {
        std::cout << "input " << input.name << ": " << shapeText(input.dims) << "\n";
    }
    std::cout << "outputs:";
    for (const auto& name : network.outputNames()) {
        std::cout << " " << name;
    }
    std::cout << "\n";
    std::cout << "output " << heatmapOutputName << ": " << shapeText(network.heatmapDims()) << "\n";
    std::cout << "output " << pafOutputName << ": " << shapeText(network.pafDims()) << "\n";
    std::cout << "load: " << loadMs << " ms\n";
    std::cout << "inference: " << inferMs << " ms\n";

    const std::string dumpPath = arguments.optional("dump");
    if (!dumpPath.empty()) {
        // Written beside the target and renamed into place only when complete.
        velk::utils::files::TemporaryFile file(dumpPath, 0666);
        std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
        dumpOutput(heatmapOutputName, *velk::processing::getValue<MapList>(context, "keypoint_heatmaps"), out);
        dumpOutput(pafOutputName, *velk::processing::getValue<MapList>(context, "pafs"), out);
        out.close();
        if (!out) {
            throw std::runtime_error("Fail. Can't write " + dumpPath);
        }
        file.commit();
        std::cout << "wrote " << dumpPath << "\n";
    }
    return 0;
}

}  // namespace pose_model_tool
