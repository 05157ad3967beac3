#include "vurko/cnn/human_pose_cnn_block.hpp"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "inference/ie_api.hpp"
#include "processing/context.hpp"
#include "vurko/container/model_file_checks.hpp"
#include "vurko/container/model_reader.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/failure.hpp"

namespace velk::vurko {
namespace {

constexpr const char* inputName = "data";
constexpr const char* deviceName = "CPU";

// The largest scaled input side we hand to the engine; far beyond any camera.
constexpr float maxInputSide = 16384.0f;

void check(IEStatusCode status, const std::string& what) {
    if (status != OK) {
        fail(what + ": " + ie_last_error());
    }
}

// Frees the input shape list on every way out of init.
struct InputShapes {
    input_shapes_t list{};
    ~InputShapes() {
        if (list.shapes) {
            ie_network_input_shapes_free(&list);
        }
    }
};

// The blob wraps the frame's pixels, so it must not outlive the frame.
struct InputBlob {
    ie_blob_t* blob = nullptr;
    ~InputBlob() {
        if (blob) {
            ie_blob_free(&blob);
        }
    }
};

int scaledSide(std::size_t side, float scale) {
    const float scaled = static_cast<float>(side) * scale;
    if (!std::isfinite(scaled) || scaled < 1.0f || scaled > maxInputSide) {
        std::ostringstream factor;  // as written: 1e-09, not 0.000000
        factor << scale;
        fail("Scale factor " + factor.str() + " gives no usable input size");
    }
    return static_cast<int>(scaled);
}

std::vector<cv::Mat> getSplittedOutputData(const ie_blob_t* blob) {
    dimensions_t dims{};
    check(ie_blob_get_dims(blob, &dims), "Can't get the output dimensions");
    if (dims.ranks != 4) {
        fail("Network output is not of rank 4");
    }
    ie_blob_buffer_t buffer{};
    check(ie_blob_get_cbuffer(blob, &buffer), "Can't read the output");
    const int channels = static_cast<int>(dims.dims[1]);
    const int height = static_cast<int>(dims.dims[2]);
    const int width = static_cast<int>(dims.dims[3]);
    std::vector<cv::Mat> planes;
    planes.reserve(static_cast<std::size_t>(channels));
    if (channels == 0) {
        return planes;
    }
    const int sizes[] = {channels, height, width};
    auto* data = const_cast<float*>(static_cast<const float*>(buffer.cbuffer));
    const cv::Mat all(3, sizes, CV_32FC1, data);
    for (int c = 0; c < channels; ++c) {
        const cv::Mat plane(height, width, CV_32FC1, data + static_cast<std::size_t>(c) * all.step[0] / sizeof(float));
        planes.push_back(plane.clone());
    }
    return planes;
}

std::vector<std::size_t> blobShape(const ie_blob_t* blob) {
    dimensions_t dims{};
    check(ie_blob_get_dims(blob, &dims), "Can't get the output dimensions");
    return std::vector<std::size_t>(dims.dims, dims.dims + dims.ranks);
}

}  // namespace

class HumanPoseCNNBlock::HumanPoseCNNBlockImpl {
public:
    // keyFilePath: the model key file, or empty for $POSE_MODEL_KEYS.
    explicit HumanPoseCNNBlockImpl(std::string keyFilePath = std::string());
    ~HumanPoseCNNBlockImpl();
    HumanPoseCNNBlockImpl(const HumanPoseCNNBlockImpl&) = delete;
    HumanPoseCNNBlockImpl& operator=(const HumanPoseCNNBlockImpl&) = delete;

    // Reads the network (plain, else enciphered), scales its input height and
    // width by scale, loads it onto the CPU and prepares the request.
    void init(const std::string& modelPath, const std::string& weightsPath, float scale,
              const HumanPoseCNNBlock::EngineSettings& engineSettings = {});

    // One inference on "image@hpe_in"; writes "keypoint_heatmaps" and "pafs".
    void run(processing::Context& context);

    const std::vector<NetworkTensor>& inputs() const { return inputList; }
    const std::vector<std::string>& outputNames() const { return outputNameList; }
    // Dimensions of the two outputs (N, C, H, W) as the last inference left them.
    std::vector<std::size_t> heatmapShape() const { return blobShape(heatmapBlob); }
    std::vector<std::size_t> pafShape() const { return blobShape(pafBlob); }
    // How the engine runs the loaded network: backend, int8 and float convolution counts, fallbacks.
    std::string engineReport() const;

private:
    // The interface's names for the enciphered-model reader; the work is done
    // by the free functions of the model reader, which tests and tools share.
    void read_encrypted_model(const std::string& modelPath, const std::string& weightsPath) {
        network = readEncryptedNetwork(core, modelPath, weightsPath, keyFilePath);
    }
    void read_to_buffer(const std::string& path, int keyLength, const unsigned char* key, char* destination,
                        int count) {
        readDecipheredFile(path, keyLength, key, destination, count);
    }

    ie_network_t* network = nullptr;
    ie_executable_network_t* executableNetwork = nullptr;
    ie_core_t* core = nullptr;
    ie_infer_request_t* request = nullptr;
    ie_blob_t* heatmapBlob = nullptr;
    ie_blob_t* pafBlob = nullptr;

    std::string keyFilePath;
    std::vector<NetworkTensor> inputList;
    std::vector<std::string> outputNameList;
};

HumanPoseCNNBlock::HumanPoseCNNBlockImpl::HumanPoseCNNBlockImpl(std::string keyFilePath)
    : keyFilePath(std::move(keyFilePath)) {}

HumanPoseCNNBlock::HumanPoseCNNBlockImpl::~HumanPoseCNNBlockImpl() {
    // Statuses are of no use here: nothing can be done about a failed release.
    if (heatmapBlob) ie_blob_free(&heatmapBlob);
    if (pafBlob) ie_blob_free(&pafBlob);
    if (request) ie_infer_request_free(&request);
    if (executableNetwork) ie_exec_network_free(&executableNetwork);
    // Left over only when init failed half-way.
    if (network) ie_network_free(&network);
    if (core) ie_core_free(&core);
}

void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::init(const std::string& modelPath, const std::string& weightsPath,
                                                    float scale,
                                                    const HumanPoseCNNBlock::EngineSettings& engineSettings) {
    requireModelFile(modelPath, "Model file");
    if (!weightsPath.empty()) {
        requireModelFile(weightsPath, "Weights file");
    }
    check(ie_core_create("", &core), "Can't create the inference engine");
    if (ie_core_read_network(core, modelPath.c_str(), nullptr, &network) != OK) {
        if (network) {
            ie_network_free(&network);
        }
        // Enciphered bytes never start like XML: say what the engine found wrong.
        if (looksLikePlainDescription(modelPath)) {
            fail(std::string("Can't read the plain network: ") + ie_last_error());
        }
        read_encrypted_model(modelPath, weightsPath);
    }
    check(ie_network_set_input_precision(network, inputName, U8), "Can't set the input precision");

    {
        InputShapes shapes;
        check(ie_network_get_input_shapes(network, &shapes.list), "Can't get the input shapes");
        if (shapes.list.shape_num == 0 || shapes.list.shapes[0].shape.ranks != 4) {
            fail("The network has no four-dimensional image input");
        }
        dimensions_t& dims = shapes.list.shapes[0].shape;
        dims.dims[2] = static_cast<std::size_t>(scaledSide(dims.dims[2], scale));
        dims.dims[3] = static_cast<std::size_t>(scaledSide(dims.dims[3], scale));
        check(ie_network_reshape(network, shapes.list), "Can't reshape the network");
        for (std::size_t i = 0; i < shapes.list.shape_num; ++i) {
            const auto& shape = shapes.list.shapes[i];
            inputList.push_back({shape.name ? shape.name : "",
                                 std::vector<std::size_t>(shape.shape.dims, shape.shape.dims + shape.shape.ranks)});
        }
    }

    std::size_t outputCount = 0;
    check(ie_network_get_outputs_number(network, &outputCount), "Can't count the outputs");
    for (std::size_t i = 0; i < outputCount; ++i) {
        char* name = nullptr;
        check(ie_network_get_output_name(network, i, &name), "Can't get an output name");
        outputNameList.emplace_back(name ? name : "");
        ie_network_name_free(&name);
    }

    std::vector<ie_config_t> config(engineSettings.size() + 1, ie_config_t{nullptr, nullptr, nullptr});
    for (std::size_t i = 0; i < engineSettings.size(); ++i) {
        config[i] = {engineSettings[i].first.c_str(), engineSettings[i].second.c_str(), &config[i + 1]};
    }
    check(ie_core_load_network(core, network, deviceName, config.data(), &executableNetwork), "Can't load the network");
    check(ie_exec_network_create_infer_request(executableNetwork, &request), "Can't create the request");
    check(ie_infer_request_get_blob(request, heatmapOutputName, &heatmapBlob),
          std::string("Can't get output ") + heatmapOutputName);
    check(ie_infer_request_get_blob(request, pafOutputName, &pafBlob),
          std::string("Can't get output ") + pafOutputName);

    check(ie_network_free(&network), "Can't release the network");
    check(ie_core_free(&core), "Can't release the engine");
}

void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::run(processing::Context& context) {
    const cv::Mat image = processing::getValue<cv::Mat>(context, context_key::networkInput);

    const std::vector<std::size_t>& expected = inputList.at(0).shape;
    const int channels = static_cast<int>(expected[1]);
    const int rows = static_cast<int>(expected[2]);
    const int cols = static_cast<int>(expected[3]);
    // The engine reads exactly rows x cols x channels bytes from the pixels.
    if (image.dims != 2 || image.type() != CV_8UC(channels) || !image.isContinuous() || image.rows != rows ||
        image.cols != cols) {
        fail(std::string("\"") + context_key::networkInput + "\" must be a continuous 8-bit image of " +
             std::to_string(cols) + "x" + std::to_string(rows) + " with " + std::to_string(channels) + " channels");
    }

    tensor_desc_t desc{};
    desc.layout = NHWC;
    desc.dims.ranks = 4;
    desc.dims.dims[0] = 1;
    desc.dims.dims[1] = static_cast<std::size_t>(image.channels());
    desc.dims.dims[2] = static_cast<std::size_t>(image.rows);
    desc.dims.dims[3] = static_cast<std::size_t>(image.cols);
    desc.precision = U8;
    InputBlob input;
    check(ie_blob_make_memory_from_preallocated(&desc, image.data, image.total() * image.elemSize(), &input.blob),
          "Can't wrap the input image");
    check(ie_infer_request_set_blob(request, inputName, input.blob), "Can't set the input");
    check(ie_infer_request_infer(request), "Inference failed");

    context.put(context_key::heatmaps, std::make_shared<std::vector<cv::Mat>>(getSplittedOutputData(heatmapBlob)));
    context.put(context_key::pafs, std::make_shared<std::vector<cv::Mat>>(getSplittedOutputData(pafBlob)));
}

std::string HumanPoseCNNBlock::HumanPoseCNNBlockImpl::engineReport() const {
    char* text = nullptr;
    check(ie_exec_network_get_report(executableNetwork, &text), "Can't describe the loaded network");
    std::string report = text ? text : "";
    ie_network_name_free(&text);
    return report;
}

HumanPoseCNNBlock::HumanPoseCNNBlock(const std::string& modelPath, const std::string& weightsPath,
                                     const std::string& keyFilePath, const EngineSettings& engineSettings)
    : impl(std::make_shared<HumanPoseCNNBlockImpl>(keyFilePath)) {
    impl->init(modelPath, weightsPath, 1.0f, engineSettings);
}

HumanPoseCNNBlock::HumanPoseCNNBlock(const processing::Configuration& config, const std::string& keyFilePath,
                                     const EngineSettings& engineSettings) {
    const processing::Configuration& section = processing::configurationSection(config);
    const std::string directory = processing::requireConfigString(config, "ConfigurationDirectory");
    const std::string modelPath =
        directory + processing::readConfigString(section, "Vurko.ModelPath", "Vurko/model.bin");
    const std::string weightsValue = processing::readConfigString(section, "Vurko.WeightsPath", "");
    const std::string weightsPath = weightsValue.empty() ? std::string() : directory + weightsValue;
    const float scale = processing::readConfigFloat(section, "Vurko.ScaleFactor", 1.0f);
    impl = std::make_shared<HumanPoseCNNBlockImpl>(keyFilePath);
    impl->init(modelPath, weightsPath, scale, engineSettings);
}

HumanPoseCNNBlock::~HumanPoseCNNBlock() = default;

void HumanPoseCNNBlock::operator()(processing::Context& context) { impl->run(context); }

int HumanPoseCNNBlock::inputWidth() const { return static_cast<int>(impl->inputs().at(0).shape[3]); }

int HumanPoseCNNBlock::inputHeight() const { return static_cast<int>(impl->inputs().at(0).shape[2]); }

const std::vector<NetworkTensor>& HumanPoseCNNBlock::inputs() const { return impl->inputs(); }

const std::vector<std::string>& HumanPoseCNNBlock::outputNames() const { return impl->outputNames(); }

std::vector<std::size_t> HumanPoseCNNBlock::heatmapShape() const { return impl->heatmapShape(); }

std::vector<std::size_t> HumanPoseCNNBlock::pafShape() const { return impl->pafShape(); }

std::string HumanPoseCNNBlock::engineReport() const { return impl->engineReport(); }

void requireColourInput(const HumanPoseCNNBlock& block) {
    constexpr std::size_t kColourChannels = 3;
    const std::size_t channels = block.inputs().at(0).shape.at(1);
    if (channels != kColourChannels) {
        fail("The network's input takes " + std::to_string(channels) + " channels, not the 3 of a colour picture");
    }
}

}  // namespace velk::vurko
