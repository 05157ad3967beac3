#include "vurko/container/model_container.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "utils/binaryio/bifstream.hpp"
#include "vurko/cnn/human_pose_cnn_block_impl.hpp"
#include "vurko/container/model_keys.hpp"
#include "zip/zip_archive.hpp"

namespace velk::vurko {
namespace {

constexpr const char* cantReadModel = "Fail. Can't read model.";

[[noreturn]] void failToRead() { throw std::runtime_error(cantReadModel); }

// A missing file throws the filesystem's own error.
int modelFileSize(const std::string& path) {
    const std::uintmax_t size = boost::filesystem::file_size(path);
    if (size > maxModelFileSize) {
        failToRead();
    }
    return static_cast<int>(size);
}

// Reads the whole entry and nothing but it. The buffer grows with the bytes
// that actually arrive, so an entry that only claims a huge size costs nothing.
std::vector<char> readEntry(ZipArchiveEntry& entry, std::uint64_t limit) {
    const std::uint64_t size = entry.GetSize();
    if (size > limit) {
        failToRead();
    }
    std::istream* stream = entry.GetDecompressionStream();
    std::vector<char> bytes;
    while (bytes.size() < size) {
        const std::uint64_t step =
            std::min<std::uint64_t>(size - bytes.size(), std::max<std::uint64_t>(1 << 20, bytes.size()));
        const std::size_t old = bytes.size();
        bytes.resize(old + static_cast<std::size_t>(step));
        stream->read(bytes.data() + old, static_cast<std::streamsize>(step));
        if (static_cast<std::uint64_t>(stream->gcount()) != step) {
            failToRead();
        }
    }
    // Read on to the end, where a damaged entry shows.
    if (stream->peek() != std::char_traits<char>::eof() || stream->bad()) {
        failToRead();
    }
    return bytes;
}

}  // namespace

ModelBytes unpackModelContainer(const std::string& container) {
    std::istringstream in(container);
    try {
        auto archive = ZipArchive::Create(in);
        if (archive->GetEntriesCount() < 2) {
            failToRead();
        }
        ModelBytes model;
        // Entry 0 stays open while entry 1 is read, as the format's readers do.
        auto weightsEntry = archive->GetEntry(0);
        model.weights = readEntry(*weightsEntry, UINT64_MAX);
        auto descriptionEntry = archive->GetEntry(1);
        const std::vector<char> description = readEntry(*descriptionEntry, maxModelFileSize);
        model.description.assign(description.begin(), description.end());
        return model;
    } catch (const ZipArchiveError&) {
        failToRead();
    } catch (const std::length_error&) {
        failToRead();
    }
}

void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::read_to_buffer(const std::string& path, int keyLength,
                                                              const unsigned char* key, char* destination, int count) {
    if (count < 0) {
        throw std::runtime_error("Fail. Negative byte count for \"" + path + "\"");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("Fail. Can't open model file \"" + path + "\"");
    }
    utils::binaryio::bifstream in(file, static_cast<std::uint64_t>(keyLength), key);
    in.read(destination, count);
    if (!in.good()) {
        throw std::runtime_error("Fail. Model file \"" + path + "\" is shorter than its size");
    }
}

void HumanPoseCNNBlock::HumanPoseCNNBlockImpl::read_encrypted_model(const std::string& modelPath,
                                                                    const std::string& weightsPath) {
    constexpr int keyLength = static_cast<int>(ModelKeys::keyLength);
    ModelBytes model;
    if (!weightsPath.empty()) {
        const int descriptionSize = modelFileSize(modelPath);
        const int weightsSize = modelFileSize(weightsPath);
        ModelKeys keys(ModelKeys::resolvePath(keyFilePath), {ModelKeyKind::Xml, ModelKeyKind::Bin});
        model.description.assign(static_cast<std::size_t>(descriptionSize), '\0');
        read_to_buffer(modelPath, keyLength, keys.data(ModelKeyKind::Xml), model.description.data(), descriptionSize);
        keys.wipe(ModelKeyKind::Xml);
        model.weights.assign(static_cast<std::size_t>(weightsSize), 0);
        read_to_buffer(weightsPath, keyLength, keys.data(ModelKeyKind::Bin), model.weights.data(), weightsSize);
        keys.wipe(ModelKeyKind::Bin);
    } else {
        const int containerSize = modelFileSize(modelPath);
        std::string container(static_cast<std::size_t>(containerSize), '\0');
        {
            ModelKeys keys(ModelKeys::resolvePath(keyFilePath), {ModelKeyKind::Zip});
            read_to_buffer(modelPath, keyLength, keys.data(ModelKeyKind::Zip), container.data(), containerSize);
        }
        model = unpackModelContainer(container);
    }

    tensor_desc_t weightsDesc{};
    weightsDesc.layout = C;
    weightsDesc.dims.ranks = 1;
    weightsDesc.dims.dims[0] = model.weights.size();
    weightsDesc.precision = U8;
    ie_blob_t* weightsBlob = nullptr;
    if (ie_blob_make_memory_from_preallocated(&weightsDesc, model.weights.data(), model.weights.size(), &weightsBlob) !=
        OK) {
        failToRead();
    }
    const IEStatusCode status =
        ie_core_read_network_from_memory(core, reinterpret_cast<const std::uint8_t*>(model.description.data()),
                                         model.description.size(), weightsBlob, &network);
    // The blob goes before the weights buffer it wraps.
    ie_blob_free(&weightsBlob);
    if (status != OK) {
        if (network) {
            ie_network_free(&network);
        }
        failToRead();
    }
}

}  // namespace velk::vurko
