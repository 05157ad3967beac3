/*
 * Two checks that stand between the command line and a written model: one compares the files named
 * by input and output options, the other has the inference engine parse a network held in memory.
 * Neither returns a result, so coming back normally means the check passed, and a refusal arrives
 * as an exception or through fail.
 */
#include "output_guard.hpp"

#include <cstdint>
#include <stdexcept>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "utils/failure/failure.hpp"
#include "utils/files/file_identity.hpp"

namespace pose_model_tool {

void refuseOutputsOverInputs(const Arguments& arguments, const std::vector<std::string>& inputOptions,
                             const std::vector<std::string>& outputOptions) {
    using velk::utils::files::NamedFile;
    std::vector<NamedFile> inputs;
    for (const std::string& name : inputOptions) {
        // The label carries the dashes so that a clash is reported in the form the user typed. An
        // option that was not given still adds an entry, with an empty path.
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
    ie::Core core;
    if (ie_core_create("", core.out()) != OK) {
        velk::utils::fail(std::string("Can't create the inference engine: ") + ie_last_error());
    }
    ie::Blob weightsBlob;
    ie::Network network;
    IEStatusCode status = ie::wrapBytes(const_cast<char*>(weights.data()), weights.size(), weightsBlob);
    // Reading runs only if wrapping the weights succeeded, so the single test below covers both
    // steps.
    if (status == OK) {
        status = ie_core_read_network_from_memory(core.get(), reinterpret_cast<const std::uint8_t*>(description.data()),
                                                  description.size(), weightsBlob.get(), network.out());
    }
    if (status != OK) {
        velk::utils::fail(std::string("The engine cannot read this network, so it is not packed: ") + ie_last_error());
    }
}

}  // namespace pose_model_tool
