#pragma once

#include <string>
#include <vector>

#include "tool_arguments.hpp"

namespace pose_model_tool {

// Throws UsageError("--a and --b name the same file (...)") when an output
// option names the same file as an input option or another output, compared
// by identity (symlinks, hard links, "./"), before anything is written.
void refuseOutputsOverInputs(const Arguments& arguments, const std::vector<std::string>& inputOptions,
                             const std::vector<std::string>& outputOptions);

// Refuses a network description and weights that the engine cannot read,
// with the engine's reason; what is refused here would not load later.
void requireReadableNetwork(const std::string& description, const std::string& weights);

}  // namespace pose_model_tool
