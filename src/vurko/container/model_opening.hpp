#pragma once

#include <string>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"

namespace velk::vurko {

// How a model is stored.
enum class ModelLayout {
    Plain,                // a network description the engine reads itself, weights beside it (same name, .bin)
    EncipheredContainer,  // one enciphered zip archive holding weights and description
    EncipheredFiles,      // an enciphered description and an enciphered weights file
};

// Decides the layout once, from the paths and the model's first bytes: a
// file whose first byte after a byte-order mark and blanks is '<' is a plain
// description; anything else,
// including a missing file, is enciphered, in separate files when weightsPath
// is given. Throws std::runtime_error("Fail. Model file \"<path>\" is a
// directory, not a model file") (likewise the weights file, a pipe or a
// device): such a path is refused at once, as reading a pipe could wait forever.
ModelLayout decideModelLayout(const std::string& modelPath, const std::string& weightsPath);

// Reads the model into a network of core, the one way its layout needs. A
// plain description is read with its own weights (weightsPath plays no part);
// one the engine refuses is tried as enciphered before its refusal is
// reported, since enciphered bytes may start with '<' by chance;
// an enciphered model is deciphered with the keys from keyFilePath (empty:
// $POSE_MODEL_KEYS), read only then. Every failure throws std::runtime_error
// with one message: see decideModelLayout, ModelFailure, ModelKeys and
// readEncryptedModel.
ie::Network openModel(ie_core_t* core, const std::string& modelPath, const std::string& weightsPath,
                      const std::string& keyFilePath);

}  // namespace velk::vurko
