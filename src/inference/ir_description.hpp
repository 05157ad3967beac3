#pragma once

// The network description as written: layers with their attributes, ports
// and (version 7) blobs, and the edges between ports, before the engine
// translates anything. The engine's reader builds its graph from this; tools
// that edit a description's weights read it through here too.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

struct IrPort {
    int64_t id = 0;
    bool hasDims = false;
    Shape dims;
    std::string precision;
};

// A version 7 weights reference (<blobs><weights offset size/>).
struct IrBlob {
    int64_t offset = 0;
    int64_t size = 0;
    std::string precision;
};

struct IrLayer {
    int64_t id = 0;
    std::string name;
    std::string type;
    std::string precision;
    ptrdiff_t xmlOffset = 0;                        // where the layer starts in the description, for messages
    std::map<std::string, std::string> attributes;  // of its <data> element
    std::vector<IrPort> inputs;
    std::vector<IrPort> outputs;
    std::map<std::string, IrBlob> blobs;
};

struct IrEdge {
    int64_t fromLayer = 0, fromPort = 0, toLayer = 0, toPort = 0;
    ptrdiff_t xmlOffset = 0;
};

struct IrDescription {
    int version = 0;        // 7, 10 or 11
    std::string precision;  // the <net> element's, version 7
    std::vector<IrLayer> layers;
    std::vector<IrEdge> edges;
};

// Throws EngineError naming the layer or edge and the byte offset of what is wrong.
IrDescription readIrDescription(const char* xml, size_t xmlSize);

// The end of the last weights byte the description refers to (version 7
// blobs, later versions' Const layers): the most a weights file of it needs.
// References that are not numbers count as nothing (the reader refuses them).
int64_t weightsBytesUsed(const IrDescription& description);

// Bytes per element of a constant's element type ("f32", "f16", "i8", ...), or 0 for an unknown type.
size_t elementSize(const std::string& elementType);

// "layer 'conv1' (Convolution) at byte 1234" for messages.
std::string where(const IrLayer& layer);

}  // namespace engine
