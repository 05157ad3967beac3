#pragma once

#include <string>
#include <vector>

namespace pose_model_tool {

// Makes an IR network (version 10 or 11) trained on blue-green-red input give
// the same outputs for red-green-blue input: reverses the channel axis of each
// constant between the input "data" and the first convolutions (per-channel
// scales and means, those convolutions' weights along their input-channel
// axis, also behind Convert, FakeQuantize and dequantizing arithmetic, and
// per-input-channel quantization ranges). Only those bytes of weights change;
// the description is not touched. Returns the names of the rewritten
// constants; throws std::runtime_error for a network it can't rewrite safely.
std::vector<std::string> reverseInputChannels(const std::string& xml, std::string& weights);

}  // namespace pose_model_tool
