#pragma once

// The network as the reader leaves it: one node per operation, constants
// already evaluated, nodes in an order where every input comes first.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/ie_status.hpp"
#include "inference/op_id.hpp"

namespace engine {

// Every failure inside the engine; the flat interface turns it into a status
// and the thread's last-error text.
class EngineError : public std::runtime_error {
public:
    EngineError(IEStatusCode status, const std::string& message) : std::runtime_error(message), code(status) {}
    IEStatusCode status() const { return code; }

private:
    IEStatusCode code;
};

using Shape = std::vector<int64_t>;

// True when `c` broadcasts onto `shape` as one value per channel (axis 1) or one value overall.
bool perChannel(const Shape& c, const Shape& shape);

std::string shapeText(const Shape& shape);

// Largest element count accepted for any tensor, so that a damaged
// description cannot ask for absurd amounts of memory.
constexpr int64_t kMaxElements = int64_t(1) << 26;

// Product of the dimensions; throws on negative dimensions or overflow past kMaxElements.
int64_t elementCount(const Shape& shape);

// A constant: every element as float; integer element types keep their exact
// values too (shapes and axes).
struct Tensor {
    Shape shape;
    std::vector<float> values;
    std::vector<int64_t> integers;
    bool isInteger = false;
};
using TensorPtr = std::shared_ptr<const Tensor>;

// Operation types after reading, the same for every format version:
//   Parameter, Const, Result, Convert, FakeQuantize (levels),
//   Convolution (strides, pads_begin, pads_end, dilations, auto_pad, group; weights 4-D),
//   GroupConvolution (same attributes; weights 5-D [G, O/G, I/G, kh, kw]),
//   Eltwise (operation: sum, prod, sub, max; any number of inputs, numpy broadcast for two),
//   ReLU (negative_slope), Elu (alpha), Clamp (min, max), Power (power, scale, shift),
//   Concat (axis), Reshape (special_zero; input 1 is the target shape),
//   Pooling (method: max, avg; kernel, strides, pads_begin, pads_end, rounding_type,
//            exclude-pad, auto_pad).
struct Node {
    std::string name;
    OpId op = OpId::Parameter;
    std::string sourceType;  // as written in the description, for messages
    std::map<std::string, std::string> attributes;
    std::vector<int> inputs;        // producing nodes; each node has at most one output
    std::vector<Shape> declaredIn;  // dimensions written on the input ports (may be unset)
    bool hasDeclaredOut = false;
    Shape declaredOut;
    TensorPtr value;  // set when the output is a constant
};

struct Graph {
    int version = 0;
    std::vector<Node> nodes;                           // topological order
    std::vector<int> parameters;                       // node indices of the inputs
    std::vector<std::pair<std::string, int>> outputs;  // output name, producing node
};

// The graph's structure and names without its constants' values: what the
// requests of a compiled network keep, once the backend holds what it runs.
Graph withoutConstants(const Graph& graph);

// Attribute access with clear errors naming the node.
std::string attribute(const Node& node, const std::string& key, const std::string& fallback);
bool hasAttribute(const Node& node, const std::string& key);
double numberAttribute(const Node& node, const std::string& key, double fallback);
int64_t integerAttribute(const Node& node, const std::string& key, int64_t fallback);
std::vector<int64_t> integerListAttribute(const Node& node, const std::string& key,
                                          const std::vector<int64_t>& fallback);

// "layer 'conv1' (Convolution)" for messages.
std::string describe(const Node& node);

// Throws EngineError with `status` and the message "<describe(node)>: <what>".
[[noreturn]] void fail(const Node& node, const std::string& what, IEStatusCode status);

}  // namespace engine
