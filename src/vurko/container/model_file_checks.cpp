#include "vurko/container/model_file_checks.hpp"

#include <stdexcept>

#include <boost/filesystem/exception.hpp>

#include "vurko/container/model_failure.hpp"

#include "utils/files/file_checks.hpp"
#include "vurko/model/failure.hpp"

namespace velk::vurko {

namespace {

// What to do next, for the programs that load a model (both take these options).
const char* const missingModelAdvice =
    "name the packed model with --model PATH and its key file with --keys PATH or POSE_MODEL_KEYS "
    "(scripts/demo.sh makes build/model.bin and build/model.keys)";
const char* const missingWeightsAdvice = "name the enciphered weights with --weights PATH";
const char* const wrongKeysAdvice = "give the key file the model was packed with (--keys PATH or POSE_MODEL_KEYS)";

}  // namespace

void requireModelFile(const std::string& path, const std::string& what) {
    const utils::files::FileKind kind = utils::files::kindOf(path);
    // A missing file is left to the loader, which raises the file system's own error.
    if (kind != utils::files::FileKind::Missing && kind != utils::files::FileKind::Regular) {
        fail(what + " \"" + path + "\" is " + utils::files::describeKind(kind) + ", not a model file");
    }
}

std::string explainModelFailure(const std::exception& error, const std::string& modelPath,
                                const std::string& weightsPath) {
    if (const auto* missing = dynamic_cast<const boost::filesystem::filesystem_error*>(&error);
        missing != nullptr && missing->code() == boost::system::errc::no_such_file_or_directory) {
        const std::string path = missing->path1().string();
        const bool weights = !weightsPath.empty() && path == weightsPath;
        return std::string("Fail. ") + (weights ? "Weights file" : "Model file") + " \"" + path +
               "\" does not exist; " + (weights ? missingWeightsAdvice : missingModelAdvice);
    }
    const std::string message = error.what();
    if (message == modelReadFailureMessage) {
        // A wrong key file, or a file that is no model enciphered for any keys,
        // look the same from here: the deciphered bytes make no network.
        return message + (weightsPath.empty() ? " The container " : " The network ") + modelPath +
               " could not be deciphered with these keys; " + wrongKeysAdvice;
    }
    return message;
}

}  // namespace velk::vurko
