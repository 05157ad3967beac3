#include "output_guard.hpp"

#include <cstdint>
#include <stdexcept>

#include "inference/ie_api.hpp"
#include "utils/files/file_identity.hpp"

namespace pose_model_tool {

void refuseOutputsOverInputs(const Arguments& arguments, const std::vector<std::string>& inputOptions,
                             const std::vector<std::string>& outputOptions) {
    using velk::utils::files::NamedFile;
    std::vector<NamedFile> inputs;
    for (const std::string& name : inputOptions) {
        inputs.push_back({"--" + name, arguments.optional(name)});
    }
    std::vector<NamedFile> outputs;
    for (const std::string& name : outputOptions) {
        outputs.push_back({"--" + name, arguments.optional(name)});
    }
    if (const auto clash = velk::utils::files::findClash(inputs, outputs)) {
        throw UsageError(velk::utils::files::describeClash(*clash));
    }
}

void requireReadableNetwork(const std::string& description, const std::string& weights) {
    ie_core_t* core = nullptr;
    if (ie_core_create("", &core) != OK) {
        throw std::runtime_error(std::string("Fail. Can't create the inference engine: ") + ie_last_error());
    }
    tensor_desc_t weightsDesc{};
    weightsDesc.layout = C;
    weightsDesc.dims.ranks = 1;
    weightsDesc.dims.dims[0] = weights.size();
    weightsDesc.precision = U8;
    ie_blob_t* weightsBlob = nullptr;
    ie_network_t* network = nullptr;
    IEStatusCode status = ie_blob_make_memory_from_preallocated(&weightsDesc, const_cast<char*>(weights.data()),
                                                                weights.size(), &weightsBlob);
    if (status == OK) {
        status = ie_core_read_network_from_memory(core, reinterpret_cast<const std::uint8_t*>(description.data()),
                                                  description.size(), weightsBlob, &network);
    }
    const std::string reason = status == OK ? std::string() : ie_last_error();
    if (network) ie_network_free(&network);
    if (weightsBlob) ie_blob_free(&weightsBlob);
    ie_core_free(&core);
    if (status != OK) {
        throw std::runtime_error("Fail. The engine cannot read this network, so it is not packed: " + reason);
    }
}

}  // namespace pose_model_tool
