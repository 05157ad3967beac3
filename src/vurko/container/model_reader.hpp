#pragma once

#include <string>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "vurko/container/model_container.hpp"

namespace velk::vurko {

// Deciphers an enciphered model: the container at modelPath when weightsPath
// is empty, else the separate description (modelPath) and weights
// (weightsPath). The keys come from keyFilePath, or $POSE_MODEL_KEYS when it
// is empty; only the keys the layout needs are read, each wiped once used.
// Sizes are checked before any key is read. Throws std::runtime_error (a
// missing file: the filesystem's own error).
ModelBytes readEncryptedModel(const std::string& modelPath, const std::string& weightsPath,
                              const std::string& keyFilePath);

// The engine's network of an enciphered model (see readEncryptedModel), read
// by core from memory. A network the engine refuses throws "Fail. Can't read
// model.".
ie::Network readEncryptedNetwork(ie_core_t* core, const std::string& modelPath, const std::string& weightsPath,
                                 const std::string& keyFilePath);

// Reads and deciphers the first count bytes of path with an RC4 key of
// keyLength bytes; throws std::runtime_error when the file can't be opened or
// delivers fewer bytes.
void readDecipheredFile(const std::string& path, int keyLength, const unsigned char* key, char* destination, int count);

}  // namespace velk::vurko
