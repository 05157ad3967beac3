/*
 * Wraps the inference engine as a block that turns an 8-bit image into lists of heatmap and paf
 * planes. Loading opens the model, scales its input, compiles it for the CPU and then releases
 * everything that running does not need. Each run leases a slot, that is a request with its output
 * blobs, binds the image's pixels without copying them, infers, and copies the outputs into the
 * context before the slot goes back. The pool of slots is the state that concurrent runs share; a
 * mutex guards it, and a run that finds no idle slot waits for one.
 */
#include "vurko/cnn/human_pose_cnn_block.hpp"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "processing/context.hpp"
#include "vurko/container/model_failure.hpp"
#include "vurko/container/model_opening.hpp"
#include "vurko/container/model_reader.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/failure.hpp"

namespace velk::vurko {
namespace {

// Used both to set the input precision at load time and to bind the image in each run, so it must
// be the name the network gives its input.
constexpr const char* inputName = "data";
constexpr const char* deviceName = "CPU";

// The largest scaled input side we hand to the engine; far beyond any camera.
constexpr float maxInputSide = 16384.0f;

// Memory shortage is sorted out before the general test, so that it can be told apart from other
// failures, which carry the engine's last error text.
void check(IEStatusCode status, const std::string& what) {
    throwIfOutOfMemory(status);
    if (status != OK) {
        fail(what + ": " + ie_last_error());
    }
}

// Scales one side and drops the fraction: 368 at 0.7 is 257.6 and becomes 257. Results below 1 or
// above maxInputSide are refused, so 368 at 50, which is 18400, fails. The isfinite test is needed
// for NaN, which would pass both comparisons.
int scaledSide(std::size_t side, float scale) {
    const float scaled = static_cast<float>(side) * scale;
    if (!std::isfinite(scaled) || scaled < 1.0f || scaled > maxInputSide) {
        std::ostringstream factor;  // as written: 1e-09, not 0.000000
        factor << scale;
        fail("Scale factor " + factor.str() + " gives no usable input size");
    }
    return static_cast<int>(scaled);
}

// Splits an output of shape N, C, H, W into one float matrix per channel, reading the first batch
// entry.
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
    // No channels means an empty list; returning here avoids building a matrix with a zero
    // dimension.
    if (channels == 0) {
        return planes;
    }
    const int sizes[] = {channels, height, width};
    // cv::Mat takes a non-const pointer even for data that is just read, as here.
    auto* data = const_cast<float*>(static_cast<const float*>(buffer.cbuffer));
    const cv::Mat all(3, sizes, CV_32FC1, data);
    for (int c = 0; c < channels; ++c) {
        // step[0] is the size of one plane in bytes, so the division turns it into floats. For
        // planes of 46 by 82 it is 15088 bytes or 3772 floats, and channel 2 starts at float 7544.
        const cv::Mat plane(height, width, CV_32FC1, data + static_cast<std::size_t>(c) * all.step[0] / sizeof(float));
        // The clone detaches the plane from the blob, whose memory belongs to the slot and is
        // written again by a later run.
        planes.push_back(plane.clone());
    }
    return planes;
}

// Copies as many dimensions as the blob has ranks, with no demand for four.
std::vector<std::size_t> blobShape(const ie_blob_t* blob) {
    dimensions_t dims{};
    check(ie_blob_get_dims(blob, &dims), "Can't get the output dimensions");
    return std::vector<std::size_t>(dims.dims, dims.dims + dims.ranks);
}

}  // namespace

// Holds the loaded network and its pool of slots. init must have succeeded before any other call,
// because it fills the input list and adds the first slot.
class HumanPoseCNNBlock::HumanPoseCNNBlockImpl {
public:
    // keyFilePath: the model key file, or empty for $POSE_MODEL_KEYS.
    explicit HumanPoseCNNBlockImpl(std::string keyFilePath = std::string());
    // Not copyable: leases keep references to this object, and idle holds pointers into its slots.
    HumanPoseCNNBlockImpl(const HumanPoseCNNBlockImpl&) = delete;
    HumanPoseCNNBlockImpl& operator=(const HumanPoseCNNBlockImpl&) = delete;

    // Reads the network (plain or enciphered, as openModel decides), scales its input height and
    // width by scale, loads it onto the CPU and prepares the request.
    void init(const std::string& modelPath, const std::string& weightsPath, float scale,
              const HumanPoseCNNBlock::EngineSettings& engineSettings = {});

    // One inference on "image@hpe_in"; writes "keypoint_heatmaps" and "pafs".
    // Safe to call from several threads: each run takes a request of its own.
    void run(processing::Context& context);
    // Makes count requests in all, so that count runs can go on at once.
    void allowConcurrentRuns(int count);
    int concurrentRuns() const {
        // addSlot lengthens slots under the same mutex, so the size is not read in the middle of a
        // change.
        const std::lock_guard<std::mutex> lock(idleMutex);
        return static_cast<int>(slots.size());
    }
    // As run, timing every step of the network over `repeat` runs: the engine's table.
    std::string profileLayers(processing::Context& context, int repeat);

    const std::vector<NetworkTensor>& inputs() const { return inputList; }
    const std::vector<std::string>& outputNames() const { return outputNameList; }
    // Dimensions of the two outputs (N, C, H, W) as the last inference left them.
    std::vector<std::size_t> heatmapShape() const { return blobShape(slots.front()->heatmaps.get()); }
    std::vector<std::size_t> pafShape() const { return blobShape(slots.front()->pafs.get()); }
    // How the engine runs the loaded network: backend, int8 and float convolution counts, fallbacks.
    std::string engineReport() const;

private:
    // One request with its output blobs, released blobs first.
    struct Slot {
        ie::InferRequest request;
        ie::Blob heatmaps;
        ie::Blob pafs;
    };
    // A slot taken for one run, given back when the run ends.
    class Lease {
    public:
        explicit Lease(HumanPoseCNNBlockImpl& owner);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Declared before owner, so it is initialised first; the constructor therefore has to use
        // its parameter to find a slot.
        Slot& slot;

    private:
        HumanPoseCNNBlockImpl& owner;
    };

    void addSlot();
    // The blob wraps the frame's pixels, so it must not outlive the frame.
    ie::Blob bindInput(const Slot& slot, const processing::Context& context) const;
    static void publishOutputs(const Slot& slot, processing::Context& context);

    // The interface's names for the enciphered-model reader; the work is done
    // by the free functions of the model reader, which tests and tools share,
    // and the layout is decided by openModel.
    void read_encrypted_model(const std::string& modelPath, const std::string& weightsPath) {
        network = readEncryptedNetwork(core.get(), modelPath, weightsPath, keyFilePath);
    }
    void read_to_buffer(const std::string& path, int keyLength, const unsigned char* key, char* destination,
                        int count) {
        readDecipheredFile(path, keyLength, key, destination, count);
    }

    // Released in reverse order: the requests before their network. Core and
    // network are released at the end of init; what runs the network stays.
    ie::Core core;
    ie::Network network;
    ie::ExecutableNetwork executableNetwork;
    // Held by pointer so that a slot keeps its address when the vector grows; idle and running
    // leases refer to slots by address.
    std::vector<std::unique_ptr<Slot>> slots;
    // The slots no lease holds at the moment. Read and changed under idleMutex.
    std::vector<Slot*> idle;
    // Mutable because concurrentRuns is const and still has to lock it.
    mutable std::mutex idleMutex;
    std::condition_variable slotReturned;

    std::string keyFilePath;
    // Filled after the reshape, so it shows the scaled sizes that images are checked against.
    std::vector<NetworkTensor> inputList;
    std::vector<std::string> outputNameList;
};

HumanPoseCNNBlock::HumanPoseCNNBlockImpl::HumanPoseCNNBlockImpl(std::string keyFilePath)
    : keyFilePath(std::move(keyFilePath)) {}

// The order of steps matters: precision and input shape are set on the network before it is
// compiled, and the first slot needs the compiled network. Any failing step throws, which leaves
// the object unfit for use.
void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::init(const std::string& modelPath, const std::string& weightsPath,
                                                    float scale,
                                                    const HumanPoseCNNBlock::EngineSettings& engineSettings) {
    check(ie_core_create("", core.out()), "Can't create the inference engine");
    network = openModel(core.get(), modelPath, weightsPath, keyFilePath);
    // Matches the U8 precision of the blob that bindInput makes, so images go in as bytes.
    check(ie_network_set_input_precision(network.get(), inputName, U8), "Can't set the input precision");

    {
        ie::InputShapes shapes;
        check(ie_network_get_input_shapes(network.get(), shapes.out()), "Can't get the input shapes");
        input_shapes_t& list = shapes.list();
        if (list.shape_num == 0 || list.shapes[0].shape.ranks != 4) {
            fail("The network has no four-dimensional image input");
        }
        // A reference into the list, so the changes below are part of what the reshape call
        // receives.
        dimensions_t& dims = list.shapes[0].shape;
        // Dimensions 2 and 3 are height and width; batch and channels stay as they are. An input
        // of 1, 3, 368, 656 at scale 0.5 becomes 1, 3, 184, 328.
        dims.dims[2] = static_cast<std::size_t>(scaledSide(dims.dims[2], scale));
        dims.dims[3] = static_cast<std::size_t>(scaledSide(dims.dims[3], scale));
        check(ie_network_reshape(network.get(), list), "Can't reshape the network");
        for (std::size_t i = 0; i < list.shape_num; ++i) {
            const auto& shape = list.shapes[i];
            inputList.push_back({shape.name ? shape.name : "",
                                 std::vector<std::size_t>(shape.shape.dims, shape.shape.dims + shape.shape.ranks)});
        }
    }

    std::size_t outputCount = 0;
    check(ie_network_get_outputs_number(network.get(), &outputCount), "Can't count the outputs");
    for (std::size_t i = 0; i < outputCount; ++i) {
        ie::Text name;
        check(ie_network_get_output_name(network.get(), i, name.out()), "Can't get an output name");
        outputNameList.push_back(name.str());
    }

    // The engine takes its settings as a linked list. One entry more than there are settings stays
    // all null and ends it: with two settings, entry 0 points to 1, 1 points to 2, and 2 is the
    // end. The vector gets its full size at once because growing it later would break the links.
    std::vector<ie_config_t> config(engineSettings.size() + 1, ie_config_t{nullptr, nullptr, nullptr});
    for (std::size_t i = 0; i < engineSettings.size(); ++i) {
        // The entries borrow the strings of engineSettings, which outlive the load call below.
        config[i] = {engineSettings[i].first.c_str(), engineSettings[i].second.c_str(), &config[i + 1]};
    }
    check(ie_core_load_network(core.get(), network.get(), deviceName, config.data(), executableNetwork.out()),
          "Can't load the network");
    addSlot();

    // Released explicitly and not left to the destructors, so that a failure to release is
    // reported. The compiled network is kept for the runs and for adding slots.
    check(network.reset(), "Can't release the network");
    check(core.reset(), "Can't release the engine");
}

// Builds the slot completely before taking the lock. If the engine refuses a request or a blob,
// the exception frees the unfinished slot and both lists stay as they were.
void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::addSlot() {
    auto slot = std::make_unique<Slot>();
    check(ie_exec_network_create_infer_request(executableNetwork.get(), slot->request.out()),
          "Can't create the request");
    check(ie_infer_request_get_blob(slot->request.get(), heatmapOutputName, slot->heatmaps.out()),
          std::string("Can't get output ") + heatmapOutputName);
    check(ie_infer_request_get_blob(slot->request.get(), pafOutputName, slot->pafs.out()),
          std::string("Can't get output ") + pafOutputName);
    const std::lock_guard<std::mutex> lock(idleMutex);
    // The raw pointer has to be taken before the move below, which leaves slot null.
    idle.push_back(slot.get());
    slots.push_back(std::move(slot));
}

// count is a total and the pool does not shrink: with 2 slots, a count of 3 adds one and a count
// of 1 adds none.
void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::allowConcurrentRuns(int count) {
    while (static_cast<int>(slots.size()) < count) {
        addSlot();
    }
}

// A reference member must be bound during initialisation, hence the lambda that waits and picks a
// slot in one expression. The lock ends with the lambda, so it is not held during inference. The
// wait has no time limit; it ends when another lease returns its slot.
HumanPoseCNNBlock::HumanPoseCNNBlockImpl::Lease::Lease(HumanPoseCNNBlockImpl& owner)
    : slot([&owner]() -> Slot& {
          std::unique_lock<std::mutex> lock(owner.idleMutex);
          owner.slotReturned.wait(lock, [&owner] { return !owner.idle.empty(); });
          Slot* taken = owner.idle.back();
          owner.idle.pop_back();
          return *taken;
      }()),
      owner(owner) {}

HumanPoseCNNBlock::HumanPoseCNNBlockImpl::Lease::~Lease() {
    {
        // The inner scope releases the mutex before the notification, so the woken thread does not
        // run straight into a held lock. One returned slot can serve one waiter, so notify_one is
        // enough.
        const std::lock_guard<std::mutex> lock(owner.idleMutex);
        owner.idle.push_back(&slot);
    }
    owner.slotReturned.notify_one();
}

void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::run(processing::Context& context) {
    // Declared before the input blob, so the blob is released before the slot becomes available to
    // another run.
    const Lease lease(*this);
    const ie::Blob input = bindInput(lease.slot, context);
    check(ie_infer_request_infer(lease.slot.request.get()), "Inference failed");
    // Has to happen while the lease lasts, because the next run on this slot overwrites its output
    // blobs.
    publishOutputs(lease.slot, context);
}

std::string HumanPoseCNNBlock::HumanPoseCNNBlockImpl::profileLayers(processing::Context& context, int repeat) {
    const Lease lease(*this);
    const ie::Blob input = bindInput(lease.slot, context);
    ie::Text table;
    // Takes the place of the single inference in run; the input is bound once for all repeats, and
    // the outputs are published as usual.
    check(ie_infer_request_profile(lease.slot.request.get(), repeat, table.out()), "Inference failed");
    publishOutputs(lease.slot, context);
    return table.str();
}

ie::Blob HumanPoseCNNBlock::HumanPoseCNNBlockImpl::bindInput(const Slot& slot,
                                                             const processing::Context& context) const {
    // Copies the matrix header, not the pixels; the image in the context owns the memory the blob
    // will point to.
    const cv::Mat image = processing::get(context, context_key::networkInput);

    // The expected shape is in the order N, C, H, W, whereas the image is addressed by rows and
    // columns with its channels interleaved.
    const std::vector<std::size_t>& expected = inputList.at(0).shape;
    const int channels = static_cast<int>(expected[1]);
    const int rows = static_cast<int>(expected[2]);
    const int cols = static_cast<int>(expected[3]);
    // The engine reads exactly rows x cols x channels bytes from the pixels.
    if (image.dims != 2 || image.type() != CV_8UC(channels) || !image.isContinuous() || image.rows != rows ||
        image.cols != cols) {
        fail(std::string("\"") + context_key::networkInput.name + "\" must be a continuous 8-bit image of " +
             std::to_string(cols) + "x" + std::to_string(rows) + " with " + std::to_string(channels) + " channels");
    }

    tensor_desc_t desc{};
    // The layout tells that the channels of a pixel lie side by side, as OpenCV stores them, while
    // the dimensions are still listed as N, C, H, W.
    desc.layout = NHWC;
    desc.dims.ranks = 4;
    desc.dims.dims[0] = 1;
    desc.dims.dims[1] = static_cast<std::size_t>(image.channels());
    desc.dims.dims[2] = static_cast<std::size_t>(image.rows);
    desc.dims.dims[3] = static_cast<std::size_t>(image.cols);
    desc.precision = U8;
    ie::Blob input;
    // The byte count is exact because the image was found continuous: 656 by 368 with 3 channels
    // gives 724224 bytes.
    check(ie_blob_make_memory_from_preallocated(&desc, image.data, image.total() * image.elemSize(), input.out()),
          "Can't wrap the input image");
    check(ie_infer_request_set_blob(slot.request.get(), inputName, input.get()), "Can't set the input");
    // The caller must hold on to this blob until the inference has ended.
    return input;
}

// Puts new lists of copied planes in the context with each call, so results already handed out are
// not touched by later runs.
void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::publishOutputs(const Slot& slot, processing::Context& context) {
    processing::put(context, context_key::heatmaps,
                    std::make_shared<std::vector<cv::Mat>>(getSplittedOutputData(slot.heatmaps.get())));
    processing::put(context, context_key::pafs,
                    std::make_shared<std::vector<cv::Mat>>(getSplittedOutputData(slot.pafs.get())));
}

std::string HumanPoseCNNBlock::HumanPoseCNNBlockImpl::engineReport() const {
    ie::Text report;
    check(ie_exec_network_get_report(executableNetwork.get(), report.out()), "Can't describe the loaded network");
    return report.str();
}

// A factor of 1 keeps the input size the model came with.
HumanPoseCNNBlock::HumanPoseCNNBlock(const std::string& modelPath, const std::string& weightsPath,
                                     const std::string& keyFilePath, const EngineSettings& engineSettings)
    : impl(std::make_shared<HumanPoseCNNBlockImpl>(keyFilePath)) {
    impl->init(modelPath, weightsPath, 1.0f, engineSettings);
}

HumanPoseCNNBlock::HumanPoseCNNBlock(const processing::Configuration& config, const std::string& keyFilePath,
                                     const EngineSettings& engineSettings) {
    const processing::Configuration& section = processing::configurationSection(config);
    // Read from the whole configuration, while the other values come from its section. It is
    // joined to the paths without a separator, so a directory has to bring its own trailing one.
    const std::string directory = processing::requireConfigString(config, "ConfigurationDirectory");
    const std::string modelPath =
        directory + processing::readConfigString(section, "Vurko.ModelPath", "Vurko/model.bin");
    const std::string weightsValue = processing::readConfigString(section, "Vurko.WeightsPath", "");
    // An unset weights path must stay empty and not turn into the bare directory, since empty
    // means that there is no separate weights file.
    const std::string weightsPath = weightsValue.empty() ? std::string() : directory + weightsValue;
    const float scale = processing::readConfigFloat(section, "Vurko.ScaleFactor", 1.0f);
    impl = std::make_shared<HumanPoseCNNBlockImpl>(keyFilePath);
    impl->init(modelPath, weightsPath, scale, engineSettings);
}

HumanPoseCNNBlock::~HumanPoseCNNBlock() = default;

void HumanPoseCNNBlock::operator()(processing::Context& context) { impl->run(context); }

// Index 3 of N, C, H, W is the width, after scaling; callers size their letterbox by it.
int HumanPoseCNNBlock::inputWidth() const { return static_cast<int>(impl->inputs().at(0).shape[3]); }

int HumanPoseCNNBlock::inputHeight() const { return static_cast<int>(impl->inputs().at(0).shape[2]); }

const std::vector<NetworkTensor>& HumanPoseCNNBlock::inputs() const { return impl->inputs(); }

const std::vector<std::string>& HumanPoseCNNBlock::outputNames() const { return impl->outputNames(); }

std::vector<std::size_t> HumanPoseCNNBlock::heatmapShape() const { return impl->heatmapShape(); }

std::vector<std::size_t> HumanPoseCNNBlock::pafShape() const { return impl->pafShape(); }

std::string HumanPoseCNNBlock::engineReport() const { return impl->engineReport(); }

void HumanPoseCNNBlock::allowConcurrentRuns(int count) { impl->allowConcurrentRuns(count); }

int HumanPoseCNNBlock::concurrentRuns() const { return impl->concurrentRuns(); }

std::string HumanPoseCNNBlock::profileLayers(processing::Context& context, int repeat) {
    return impl->profileLayers(context, repeat);
}

// Compares dimension 1 of the first input, the channel count, with 3 and fails with a message that
// names the count found.
void requireColourInput(const HumanPoseCNNBlock& block) {
    constexpr std::size_t kColourChannels = 3;
    const std::size_t channels = block.inputs().at(0).shape.at(1);
    if (channels != kColourChannels) {
        fail("The network's input takes " + std::to_string(channels) + " channels, not the 3 of a colour picture");
    }
}

}  // namespace velk::vurko
