#pragma once

#include <exception>
#include <string>

namespace velk::vurko {

// Throws std::runtime_error("Fail. <what> \"<path>\" is a directory, not a
// model file") (likewise a pipe or a device): such a path must be refused at
// once, as reading a pipe could wait forever. A missing file passes: the
// loader reports it with the file system's own error.
void requireModelFile(const std::string& path, const std::string& what);

// The line a program shows for an error raised while loading the model
// from modelPath (and weightsPath; empty for a container): the file
// system's missing-file error becomes "Fail. Model file \"<path>\" does not
// exist; <what to do>" (or "Weights file"), the fixed "Fail. Can't read
// model." gains what it means for the user (the bytes could not be deciphered
// with the keys given) and what to do, every other message is returned as it
// is. Never names key material.
std::string explainModelFailure(const std::exception& error, const std::string& modelPath,
                                const std::string& weightsPath);

}  // namespace velk::vurko
