#include "vurko/container/model_opening.hpp"

#include <fstream>

#include "vurko/container/model_failure.hpp"
#include "vurko/container/model_file_checks.hpp"
#include "vurko/container/model_reader.hpp"

namespace velk::vurko {
namespace {

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the file's first byte after a byte-order mark and blanks is '<':
// the engine reads such a file itself, whatever it then finds wrong with it.
// A missing or unreadable file is not a plain description.
bool looksLikePlainDescription(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    int c = in.get();
    if (c == 0xEF && in.get() == 0xBB && in.get() == 0xBF) {
        c = in.get();
    } else {
        in.clear();
        in.seekg(0);
        c = in.get();
    }
    while (isBlank(c)) {
        c = in.get();
    }
    return c == '<';
}

}  // namespace

ModelLayout decideModelLayout(const std::string& modelPath, const std::string& weightsPath) {
    requireModelFile(modelPath, "Model file");
    if (!weightsPath.empty()) {
        requireModelFile(weightsPath, "Weights file");
    }
    if (looksLikePlainDescription(modelPath)) {
        return ModelLayout::Plain;
    }
    return weightsPath.empty() ? ModelLayout::EncipheredContainer : ModelLayout::EncipheredFiles;
}

ie::Network openModel(ie_core_t* core, const std::string& modelPath, const std::string& weightsPath,
                      const std::string& keyFilePath) {
    if (decideModelLayout(modelPath, weightsPath) != ModelLayout::Plain) {
        // The weights path tells the two enciphered layouts apart.
        return readEncryptedNetwork(core, modelPath, weightsPath, keyFilePath);
    }
    ie::Network network;
    // Weights given are the ones used, and must exist; without, the .bin beside the description.
    const IEStatusCode status = ie_core_read_network(
        core, modelPath.c_str(), weightsPath.empty() ? nullptr : weightsPath.c_str(), network.out());
    throwIfOutOfMemory(status);
    if (status != OK) {
        const std::string reason = ie_last_error();
        // About one key set in 256 enciphers a model into bytes that start
        // with '<' too: before calling the file a broken description, see
        // whether it deciphers. What it says when it does not is the plain
        // reading's reason, which fits a file that looks like a description.
        try {
            return readEncryptedNetwork(core, modelPath, weightsPath, keyFilePath);
        } catch (const std::exception&) {
            failToOpenModel(ModelFailure::PlainRefused, reason);
        }
    }
    return network;
}

}  // namespace velk::vurko
