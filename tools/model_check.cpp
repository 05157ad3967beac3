#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "processing/context.hpp"
#include "tool_arguments.hpp"
#include "utils/binaryio/binary_records.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

namespace pose_model_tool {
namespace {

using Clock = std::chrono::steady_clock;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;
using velk::vurko::heatmapOutputName;
using velk::vurko::pafOutputName;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

    const auto loadStart = Clock::now();
    velk::vurko::HumanPoseCNNBlock network(modelPath, weightsPath, arguments.optional("keys"));
    const double loadMs = millisecondsSince(loadStart);

    const std::vector<std::size_t>& inputShape = network.inputs().at(0).shape;
    const int channels = static_cast<int>(inputShape[1]);
    const cv::Size inputSize(network.inputWidth(), network.inputHeight());
    velk::processing::Context context;
    if (picturePath.empty()) {
        context.put(context_key::networkInput,
                    cv::Mat(inputSize, CV_8UC(channels), cv::Scalar::all(velk::vurko::letterboxBorder)));
    } else {
        const cv::Mat picture = cv::imread(picturePath, cv::IMREAD_COLOR);
        if (picture.empty()) {
            throw std::runtime_error("Fail. Can't read the picture " + picturePath);
        }
        context.put(context_key::image, picture);
        velk::vurko::ResizeHPEBlock resize(inputSize, velk::vurko::letterboxBorder);
        resize(context);
    }

    const auto inferStart = Clock::now();
    network(context);
    const double inferMs = millisecondsSince(inferStart);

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
    std::cout << "load: " << loadMs << " ms\n";
    std::cout << "inference: " << inferMs << " ms\n";

    const std::string dumpPath = arguments.optional("dump");
    if (!dumpPath.empty()) {
        std::ofstream out(dumpPath, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("Fail. Can't create " + dumpPath);
        }
        dumpOutput(heatmapOutputName, *velk::processing::getValue<MapList>(context, context_key::heatmaps), out);
        dumpOutput(pafOutputName, *velk::processing::getValue<MapList>(context, context_key::pafs), out);
        out.close();
        if (!out) {
            throw std::runtime_error("Fail. Can't write " + dumpPath);
        }
        std::cout << "wrote " << dumpPath << "\n";
    }
    return 0;
}

}  // namespace pose_model_tool
