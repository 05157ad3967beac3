#pragma once

// Reader of the XML network description with its binary weights (format
// versions 7, 10 and 11). The result owns everything it needs: the weights
// buffer may be released as soon as this returns.

#include <cstddef>
#include <cstdint>

#include "inference/ir_graph.hpp"

namespace engine {

// Throws EngineError naming the layer, its type and the byte offset of what is wrong.
Graph readIrGraph(const char* xml, size_t xmlSize, const uint8_t* weights, size_t weightsSize);

}  // namespace engine
