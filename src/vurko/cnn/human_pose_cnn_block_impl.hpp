#pragma once

// The CNN block's engine side, for the block itself, the model tool's check
// and tests of the model reader. The demo needs only human_pose_cnn_block.hpp.

#include <string>
#include <vector>

#include "inference/ie_api.hpp"
#include "processing/context.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"

namespace velk::vurko {

class HumanPoseCNNBlock::HumanPoseCNNBlockImpl {
public:
    // keyFilePath: the model key file, or empty for $POSE_MODEL_KEYS.
    explicit HumanPoseCNNBlockImpl(std::string keyFilePath = std::string());
    ~HumanPoseCNNBlockImpl();
    HumanPoseCNNBlockImpl(const HumanPoseCNNBlockImpl&) = delete;
    HumanPoseCNNBlockImpl& operator=(const HumanPoseCNNBlockImpl&) = delete;

    // Reads the network (plain, else enciphered), scales its input height and
    // width by scale, loads it onto the CPU and prepares the request.
    void init(const std::string& modelPath, const std::string& weightsPath, float scale);

    // One inference on "image@hpe_in"; writes "keypoint_heatmaps" and "pafs".
    void run(processing::Context& context);

    // What init found, for the model check.
    struct InputInfo {
        std::string name;
        dimensions_t dims;
    };
    const std::vector<InputInfo>& inputs() const { return inputList; }
    const std::vector<std::string>& outputNames() const { return outputNameList; }
    // Dimensions of the two outputs (N, C, H, W) as the last inference left them.
    dimensions_t heatmapDims() const;
    dimensions_t pafDims() const;

private:
    friend struct ModelContainerAccess;  // tests and the fuzz target reach the reader

    // Sets network from the enciphered container, or from the separate
    // enciphered description (modelPath) and weights (weightsPath).
    void read_encrypted_model(const std::string& modelPath, const std::string& weightsPath);
    // Reads and deciphers the first count bytes of path; throws when the file
    // can't be opened or delivers fewer bytes.
    void read_to_buffer(const std::string& path, int keyLength, const unsigned char* key, char* destination, int count);

    ie_network_t* network = nullptr;
    ie_executable_network_t* executableNetwork = nullptr;
    ie_core_t* core = nullptr;
    ie_infer_request_t* request = nullptr;
    ie_blob_t* heatmapBlob = nullptr;
    ie_blob_t* pafBlob = nullptr;

    std::string keyFilePath;
    std::vector<InputInfo> inputList;
    std::vector<std::string> outputNameList;
};

}  // namespace velk::vurko
