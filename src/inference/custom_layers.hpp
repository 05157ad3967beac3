#pragma once

// Layers OpenCV's DNN module lacks, registered under their own type names.

namespace engine {

// Exact element-wise FakeQuantize with per-channel (or single) ranges:
// type "EngineFakeQuantize", param "levels", optional "relu_slope" (a leaky
// ReLU applied first), blobs {input_low, input_high, output_low, output_high},
// each 1 x C or 1 x 1.
extern const char* const kFakeQuantizeLayer;

// Element-wise operation between a computed tensor and a constant with numpy
// broadcast: type "EngineConstBinary", param "operation" (sum, prod, sub,
// rsub = constant minus input, max), blob {constant, same rank as the input}.
extern const char* const kConstBinaryLayer;

// Registers both types once per process.
void registerCustomLayers();

}  // namespace engine
