#include "vurko/container/model_reader.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "utils/binaryio/bifstream.hpp"
#include "vurko/container/model_keys.hpp"
#include "vurko/model/failure.hpp"

namespace velk::vurko {
namespace {

// A missing file throws the filesystem's own error.
int modelFileSize(const std::string& path) {
    const std::uintmax_t size = boost::filesystem::file_size(path);
    if (size > maxModelFileSize) {
        failToReadModel();
    }
    return static_cast<int>(size);
}

}  // namespace

void readDecipheredFile(const std::string& path, int keyLength, const unsigned char* key, char* destination,
                        int count) {
    if (count < 0) {
        fail("Negative byte count for \"" + path + "\"");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        fail("Can't open model file \"" + path + "\"");
    }
    utils::binaryio::bifstream in(file, static_cast<std::uint64_t>(keyLength), key);
    in.read(destination, count);
    if (!in.good()) {
        fail("Model file \"" + path + "\" is shorter than its size");
    }
}

ModelBytes readEncryptedModel(const std::string& modelPath, const std::string& weightsPath,
                              const std::string& keyFilePath) {
    constexpr int keyLength = static_cast<int>(ModelKeys::keyLength);
    ModelBytes model;
    if (!weightsPath.empty()) {
        const int descriptionSize = modelFileSize(modelPath);
        const int weightsSize = modelFileSize(weightsPath);
        ModelKeys keys(ModelKeys::resolvePath(keyFilePath), {ModelKeyKind::Xml, ModelKeyKind::Bin});
        model.description.assign(static_cast<std::size_t>(descriptionSize), '\0');
        readDecipheredFile(modelPath, keyLength, keys.data(ModelKeyKind::Xml), model.description.data(),
                           descriptionSize);
        keys.wipe(ModelKeyKind::Xml);
        model.weights.assign(static_cast<std::size_t>(weightsSize), 0);
        readDecipheredFile(weightsPath, keyLength, keys.data(ModelKeyKind::Bin), model.weights.data(), weightsSize);
        keys.wipe(ModelKeyKind::Bin);
    } else {
        const int containerSize = modelFileSize(modelPath);
        std::string container(static_cast<std::size_t>(containerSize), '\0');
        {
            ModelKeys keys(ModelKeys::resolvePath(keyFilePath), {ModelKeyKind::Zip});
            readDecipheredFile(modelPath, keyLength, keys.data(ModelKeyKind::Zip), container.data(), containerSize);
        }
        model = unpackModelContainer(container);
    }
    return model;
}

ie_network_t* readEncryptedNetwork(ie_core_t* core, const std::string& modelPath, const std::string& weightsPath,
                                   const std::string& keyFilePath) {
    ModelBytes model = readEncryptedModel(modelPath, weightsPath, keyFilePath);
    tensor_desc_t weightsDesc{};
    weightsDesc.layout = C;
    weightsDesc.dims.ranks = 1;
    weightsDesc.dims.dims[0] = model.weights.size();
    weightsDesc.precision = U8;
    ie_blob_t* weightsBlob = nullptr;
    if (ie_blob_make_memory_from_preallocated(&weightsDesc, model.weights.data(), model.weights.size(), &weightsBlob) !=
        OK) {
        failToReadModel();
    }
    ie_network_t* network = nullptr;
    const IEStatusCode status =
        ie_core_read_network_from_memory(core, reinterpret_cast<const std::uint8_t*>(model.description.data()),
                                         model.description.size(), weightsBlob, &network);
    // The blob goes before the weights buffer it wraps.
    ie_blob_free(&weightsBlob);
    if (status != OK) {
        if (network) {
            ie_network_free(&network);
        }
        failToReadModel();
    }
    return network;
}

}  // namespace velk::vurko
