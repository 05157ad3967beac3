#pragma once

// The real pose network run through the engine layer, giving the maps the
// assembly block reads. Shared by the block's real-photo test and the
// assembly benchmark; it depends on nothing test-specific.

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "processing/context.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace pose_test {

class RealPoseNetwork {
public:
    using MapList = std::shared_ptr<std::vector<cv::Mat>>;

    // scale: the network's input size times this, truncated to whole pixels,
    // as pose_demo's --scale.
    RealPoseNetwork(const std::string& xml, const std::string& bin, double scale = 1.0)
        : inputWidth_(static_cast<int>(kInputWidth * scale)), inputHeight_(static_cast<int>(kInputHeight * scale)) {
        ie::Core core;
        ie::Network network;
        ie_config_t noConfig{nullptr, nullptr, nullptr};
        check(ie_core_create("", core.out()), "engine");
        IEStatusCode status = ie_core_read_network(core.get(), xml.c_str(), bin.c_str(), network.out());
        if (status == OK && (inputWidth_ != kInputWidth || inputHeight_ != kInputHeight)) {
            ie::InputShapes shapes;
            status = ie_network_get_input_shapes(network.get(), shapes.out());
            if (status == OK) {
                for (std::size_t i = 0; i < shapes.list().shape_num; ++i) {
                    shapes.list().shapes[i].shape.dims[2] = static_cast<std::size_t>(inputHeight_);
                    shapes.list().shapes[i].shape.dims[3] = static_cast<std::size_t>(inputWidth_);
                }
                status = ie_network_reshape(network.get(), shapes.list());
            }
        }
        if (status == OK) {
            status = ie_network_set_input_precision(network.get(), "data", U8);
        }
        if (status == OK) {
            status = ie_core_load_network(core.get(), network.get(), "CPU", &noConfig, executable_.out());
        }
        if (status == OK) {
            status = ie_exec_network_create_infer_request(executable_.get(), request_.out());
        }
        if (status != OK) {
            throw std::runtime_error(std::string("pose network: ") + ie_last_error());
        }
    }

    // The context the CNN block would leave for a frame: the letterboxed
    // input, its window, and both map lists. The plain network file takes
    // blue-green-red; the program feeds red-green-blue to the same network
    // packed with its input channels reversed, which gives these maps.
    velk::processing::Context contextFor(const cv::Mat& frame) {
        cv::Rect_<float> window;
        cv::Mat input = letterbox(frame, window);
        tensor_desc_t desc{};
        desc.layout = NHWC;
        desc.precision = U8;
        desc.dims.ranks = 4;
        desc.dims.dims[0] = 1;
        desc.dims.dims[1] = 3;
        desc.dims.dims[2] = static_cast<std::size_t>(input.rows);
        desc.dims.dims[3] = static_cast<std::size_t>(input.cols);
        ie::Blob inputBlob;
        check(
            ie_blob_make_memory_from_preallocated(&desc, input.data, input.total() * input.elemSize(), inputBlob.out()),
            "input");
        check(ie_infer_request_set_blob(request_.get(), "data", inputBlob.get()), "inference");
        check(ie_infer_request_infer(request_.get()), "inference");

        velk::processing::Context context;
        velk::processing::put(context, velk::vurko::context_key::networkInput, input);
        velk::processing::put(context, velk::vurko::context_key::heatmaps, output(velk::vurko::heatmapOutputName));
        velk::processing::put(context, velk::vurko::context_key::pafs, output(velk::vurko::pafOutputName));
        velk::processing::put(context, velk::vurko::context_key::window, window);
        return context;
    }

private:
    static constexpr int kInputWidth = 456;
    static constexpr int kInputHeight = 256;

    static void check(IEStatusCode status, const char* what) {
        if (status != OK) {
            throw std::runtime_error(std::string(what) + ": " + ie_last_error());
        }
    }

    // The frame's own blue-green-red, scaled by one factor to fit, grey border
    // split evenly with the odd pixel at the bottom and right.
    cv::Mat letterbox(const cv::Mat& frame, cv::Rect_<float>& window) const {
        const cv::Mat& bgr = frame;
        const float scale = std::min(static_cast<float>(inputHeight_) / static_cast<float>(frame.rows),
                                     static_cast<float>(inputWidth_) / static_cast<float>(frame.cols));
        const cv::Size scaled(static_cast<int>(std::round(static_cast<float>(frame.cols) * scale)),
                              static_cast<int>(std::round(static_cast<float>(frame.rows) * scale)));
        cv::Mat resized = bgr;
        if (scaled != bgr.size()) {
            cv::resize(bgr, resized, scaled, 0, 0, cv::INTER_LINEAR);
        }
        const int top = (inputHeight_ - scaled.height) / 2;
        const int left = (inputWidth_ - scaled.width) / 2;
        cv::Mat input;
        cv::copyMakeBorder(resized, input, top, inputHeight_ - scaled.height - top, left,
                           inputWidth_ - scaled.width - left, cv::BORDER_CONSTANT, cv::Scalar::all(128));
        window = cv::Rect_<float>(static_cast<float>(left), static_cast<float>(top), static_cast<float>(scaled.width),
                                  static_cast<float>(scaled.height));
        return input;
    }

    // One map per output channel, copied out of the request's blob.
    MapList output(const char* name) {
        ie::Blob blob;
        check(ie_infer_request_get_blob(request_.get(), name, blob.out()), name);
        dimensions_t dims{};
        ie_blob_buffer_t buffer{};
        check(ie_blob_get_dims(blob.get(), &dims), name);
        check(ie_blob_get_cbuffer(blob.get(), &buffer), name);
        auto maps = std::make_shared<std::vector<cv::Mat>>();
        const int rows = static_cast<int>(dims.dims[2]);
        const int cols = static_cast<int>(dims.dims[3]);
        auto* data = const_cast<float*>(static_cast<const float*>(buffer.cbuffer));
        for (std::size_t c = 0; c < dims.dims[1]; ++c) {
            maps->push_back(cv::Mat(rows, cols, CV_32FC1, data + c * static_cast<std::size_t>(rows * cols)).clone());
        }
        return maps;
    }

    int inputWidth_;
    int inputHeight_;
    ie::ExecutableNetwork executable_;
    ie::InferRequest request_;
};

}  // namespace pose_test
