/*
 * Turns enciphered model files into an engine network without writing deciphered bytes to disk.
 * File sizes are taken first, then the keys are loaded and each file is deciphered into a buffer
 * of exactly its size; a container is then unpacked into description and weights. The engine reads
 * the network from those buffers. An empty weights path is what selects the container layout.
 */
#include "vurko/container/model_reader.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "utils/binaryio/bifstream.hpp"
#include "vurko/container/model_failure.hpp"
#include "vurko/container/model_keys.hpp"
#include "vurko/model/failure.hpp"

namespace velk::vurko {
namespace {

// A missing file throws the filesystem's own error.
int modelFileSize(const std::string& path) {
    const std::uintmax_t size = boost::filesystem::file_size(path);
    if (size > maxModelFileSize) {
        failToOpenModel(ModelFailure::Unreadable);
    }
    // The limit is 2147483647, the largest 32-bit int, so the cast keeps the value; a file of
    // 2147483648 bytes has already been refused.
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
    // The caller measured the file earlier, by path, so one that was cut short since then shows up
    // here as a short read.
    if (!in.good()) {
        fail("Model file \"" + path + "\" is shorter than its size");
    }
}

ModelBytes readEncryptedModel(const std::string& modelPath, const std::string& weightsPath,
                              const std::string& keyFilePath) {
    constexpr int keyLength = static_cast<int>(ModelKeys::keyLength);
    ModelBytes model;
    if (!weightsPath.empty()) {
        // Taking both sizes first means a missing or oversized file is reported even when no key
        // file is given.
        const int descriptionSize = modelFileSize(modelPath);
        const int weightsSize = modelFileSize(weightsPath);
        ModelKeys keys(ModelKeys::resolvePath(keyFilePath), {ModelKeyKind::Xml, ModelKeyKind::Bin});
        model.description.assign(static_cast<std::size_t>(descriptionSize), '\0');
        readDecipheredFile(modelPath, keyLength, keys.data(ModelKeyKind::Xml), model.description.data(),
                           descriptionSize);
        // From here on keys.data would throw for this kind, so the wipe must follow the read.
        keys.wipe(ModelKeyKind::Xml);
        model.weights.assign(static_cast<std::size_t>(weightsSize), 0);
        readDecipheredFile(weightsPath, keyLength, keys.data(ModelKeyKind::Bin), model.weights.data(), weightsSize);
        keys.wipe(ModelKeyKind::Bin);
    } else {
        const int containerSize = modelFileSize(modelPath);
        std::string container(static_cast<std::size_t>(containerSize), '\0');
        {
            // The enclosing block ends the key's life before unpacking starts: the destructor
            // wipes the store, also when deciphering throws.
            ModelKeys keys(ModelKeys::resolvePath(keyFilePath), {ModelKeyKind::Zip});
            readDecipheredFile(modelPath, keyLength, keys.data(ModelKeyKind::Zip), container.data(), containerSize);
        }
        model = unpackModelContainer(container);
    }
    return model;
}

ie::Network readEncryptedNetwork(ie_core_t* core, const std::string& modelPath, const std::string& weightsPath,
                                 const std::string& keyFilePath) {
    ModelBytes model = readEncryptedModel(modelPath, weightsPath, keyFilePath);
    ie::Network network;
    // The blob goes before the weights buffer it wraps.
    ie::Blob weightsBlob;
    IEStatusCode status = ie::wrapBytes(model.weights.data(), model.weights.size(), weightsBlob);
    // A failed wrap skips the read, and its status goes through the same checks below.
    if (status == OK) {
        status = ie_core_read_network_from_memory(core, reinterpret_cast<const std::uint8_t*>(model.description.data()),
                                                  model.description.size(), weightsBlob.get(), network.out());
    }
    throwIfOutOfMemory(status);  // not the keys' fault
    if (status != OK) {
        failToOpenModel(ModelFailure::Unreadable);
    }
    return network;
}

}  // namespace velk::vurko
