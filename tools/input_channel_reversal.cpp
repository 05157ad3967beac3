/*
 * Makes a network accept its image channels in reverse order by rewriting its constants, with no
 * change to its description. The description is parsed into a Graph, and a Collector walks from
 * the input to the first convolutions, noting the constants that hold one entry per input channel.
 * A convolution mixes the channels, so nothing behind it depends on their order and the walk stops
 * there. The collected byte ranges are then checked against the weights, the network's other
 * constants and each other, and only after that are they reversed in place. A network that fails a
 * check therefore leaves the weights as they were.
 */
#include "input_channel_reversal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "inference/ir_description.hpp"
#include "utils/failure/failure.hpp"

namespace pose_model_tool {
namespace {

[[noreturn]] void fail(const std::string& why) { velk::utils::fail("Can't reverse the input channels: " + why); }

struct Layer {
    // Points into the IrDescription the Graph was built from, so the description has to outlive
    // the Graph.
    const engine::IrLayer* described;
    std::string name;
    std::string type;
    std::vector<std::string> inputPorts;  // port ids in input order
};

struct Source {
    std::string layer;
    std::string port;
};

struct Consumer {
    std::string layer;
    // This is a position in inputPorts and not a port id: with port ids 3 and 5, an edge to port 5
    // has input 1.
    std::size_t input;  // index among the consumer's inputs
};

// A constant to rewrite: its bytes, shape and the axis to reverse.
struct Rewrite {
    std::uint64_t offset;
    std::uint64_t size;
    std::vector<std::uint64_t> shape;
    std::size_t elementSize;
    std::size_t axis;
    // Names of the Const layers found at these bytes, never empty; the first one stands for the
    // range in error messages.
    std::vector<std::string> names;
};

// A whole number of digits (spaces around it allowed); nullopt when there
// is none or it does not fit 64 bits.
std::optional<std::uint64_t> parseCount(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    if (first == std::string::npos || text.find_first_not_of("0123456789", first) <= last) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so the value can't wrap. For 18446744073709551615 the limit at
        // the last digit is 1844674407370955161, which the value just meets; with a final 6 the
        // limit is one lower and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Empty text gives an empty shape, which constInfo counts as a single element. An empty item
// between commas, as in "1,,3", fails.
std::vector<std::uint64_t> parseShape(const std::string& text) {
    std::vector<std::uint64_t> shape;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::optional<std::uint64_t> size = parseCount(item);
        if (!size) {
            fail("shape \"" + text + "\" is not a list of sizes");
        }
        shape.push_back(*size);
    }
    return shape;
}

// The engine's function reports an unknown type as 0; turning that into a failure here keeps a
// zero size out of the byte counts that follow.
std::size_t elementSize(const std::string& type) {
    const std::size_t size = engine::elementSize(type);
    if (size == 0) {
        fail("constants of element type \"" + type + "\" are not supported");
    }
    return size;
}

// An attribute of the layer's <data>, or "" when it has none.
std::string attribute(const Layer& layer, const std::string& key) {
    const auto found = layer.described->attributes.find(key);
    return found == layer.described->attributes.end() ? std::string() : found->second;
}

// Stricter than parseCount, since a space anywhere makes the value invalid. A missing attribute
// arrives as an empty string and fails in the same way.
std::uint64_t byteCount(const Layer& layer, const std::string& key) {
    const std::string text = attribute(layer, key);
    const std::optional<std::uint64_t> count = text.find(' ') == std::string::npos ? parseCount(text) : std::nullopt;
    if (!count) {
        fail("constant \"" + layer.name + "\" has no valid " + key);
    }
    return *count;
}

class Graph {
public:
    explicit Graph(const engine::IrDescription& description) {
        if (description.version != 10 && description.version != 11) {
            fail("only IR versions 10 and 11 are supported, this is \"" + std::to_string(description.version) + "\"");
        }
        // All layers are stored before any edge is read, because an edge may name a layer that is
        // listed later.
        for (const engine::IrLayer& described : description.layers) {
            Layer layer{&described, described.name, described.type, {}};
            for (const engine::IrPort& port : described.inputs) {
                layer.inputPorts.push_back(std::to_string(port.id));
            }
            const std::string id = std::to_string(described.id);
            if (!layers.emplace(id, layer).second) {
                fail("layer id " + id + " appears twice");
            }
        }
        for (const engine::IrEdge& edge : description.edges) {
            const std::string from = std::to_string(edge.fromLayer);
            const std::string to = std::to_string(edge.toLayer);
            const std::string toPort = std::to_string(edge.toPort);
            const Layer& target = layer(to);
            // Called only for its check: it fails when the edge starts at a layer that does not
            // exist.
            layer(from);
            const auto position = std::find(target.inputPorts.begin(), target.inputPorts.end(), toPort);
            if (position == target.inputPorts.end()) {
                fail("an edge ends at a port that layer \"" + target.name + "\" does not have");
            }
            const auto input = static_cast<std::size_t>(position - target.inputPorts.begin());
            // Each edge is kept in both directions: consumers lets the walk go forward from the
            // input, sources lets it go back from a layer to its constants.
            sources[{to, input}] = {from, std::to_string(edge.fromPort)};
            consumers[from].push_back({to, input});
        }
    }

    const Layer& layer(const std::string& id) const {
        const auto found = layers.find(id);
        if (found == layers.end()) {
            fail("an edge names the missing layer " + id);
        }
        return found->second;
    }

    // Returns the id of the layer that feeds the input; which of that layer's output ports is used
    // is not passed on.
    std::string source(const std::string& id, std::size_t input) const {
        const auto found = sources.find({id, input});
        if (found == sources.end()) {
            fail("input " + std::to_string(input) + " of layer \"" + layer(id).name + "\" is not connected");
        }
        return found->second.layer;
    }

    const std::vector<Consumer>& consumersOf(const std::string& id) const {
        // A layer without consumers has no entry in the map, so a shared empty list gives the
        // returned reference something lasting to refer to.
        static const std::vector<Consumer> none;
        const auto found = consumers.find(id);
        return found == consumers.end() ? none : found->second;
    }

    // A Parameter named "data" wins even when there are several; without one, the network must
    // have exactly one Parameter, as there would be no way to choose.
    std::string inputLayer() const {
        std::vector<std::string> parameters;
        for (const auto& [id, layer] : layers) {
            if (layer.type == "Parameter") {
                if (layer.name == "data") {
                    return id;
                }
                parameters.push_back(id);
            }
        }
        if (parameters.size() != 1) {
            fail("no input named \"data\"");
        }
        return parameters.front();
    }

    const std::map<std::string, Layer>& all() const { return layers; }

private:
    std::map<std::string, Layer> layers;
    // Keyed by the consuming layer's id and the index of its input.
    std::map<std::pair<std::string, std::size_t>, Source> sources;
    std::map<std::string, std::vector<Consumer>> consumers;
};

struct ConstInfo {
    std::uint64_t offset;
    std::uint64_t size;
    std::vector<std::uint64_t> shape;
    std::size_t elementSize;
};

ConstInfo constInfo(const Layer& layer) {
    const std::size_t element = elementSize(attribute(layer, "element_type"));
    ConstInfo info{byteCount(layer, "offset"), byteCount(layer, "size"), parseShape(attribute(layer, "shape")),
                   element};
    std::uint64_t count = 1;
    for (const auto side : info.shape) {
        count *= side;
    }
    // Reversal moves blocks whose sizes come from the shape, so shape and byte count have to agree
    // or it would leave the constant's range. A shape of 64,3,7,7 with 4-byte elements needs 9408
    // * 4 = 37632 bytes.
    if (count * element != info.size) {
        fail("constant \"" + layer.name + "\" has a size that does not match its shape");
    }
    return info;
}

// Walks the network from the input to the first convolutions and collects
// the constants whose channel axis follows the input's channels.
class Collector {
public:
    Collector(const Graph& graph, std::uint64_t channels) : graph(graph), channels(channels) {}

    // Visits each layer that still carries the image channels once. The layer types accepted on
    // the way keep axis 1 as the channel axis; any other type ends in a failure, because it might
    // move or mix the channels unnoticed.
    void fromInput(const std::string& input) {
        std::vector<std::string> queue{input};
        std::set<std::string> seen{input};
        while (!queue.empty()) {
            const std::string id = queue.back();
            queue.pop_back();
            for (const Consumer& consumer : graph.consumersOf(id)) {
                const Layer& layer = graph.layer(consumer.layer);
                const std::string& type = layer.type;
                if (type == "Convolution") {
                    if (consumer.input != 0) {
                        fail("the input reaches the weights of \"" + layer.name + "\"");
                    }
                    // Input 1 of a convolution holds its weights. The layer is not queued, which
                    // is what ends the walk on this branch.
                    weights(graph.source(consumer.layer, 1));
                    ++convolutions;
                    continue;
                }
                if (type == "Multiply" || type == "Add" || type == "Subtract" || type == "Divide" ||
                    type == "FakeQuantize") {
                    if (type == "FakeQuantize" && consumer.input != 0) {
                        fail("the input reaches a quantization range of \"" + layer.name + "\"");
                    }
                    // Whatever is combined with the image has to follow its new channel order: a
                    // mean of shape 1,3,1,1 that is subtracted must be reversed, or the first
                    // channel would get the last one's mean. Sources already seen carry image data
                    // themselves and are not constants to collect.
                    for (std::size_t input = 0; input < layer.inputPorts.size(); ++input) {
                        const std::string other = graph.source(consumer.layer, input);
                        if (input != consumer.input && !seen.count(other)) {
                            constant(other);
                        }
                    }
                } else if (type != "Convert" && type != "ReLU" && type != "Clamp" && type != "MaxPool" &&
                           type != "AvgPool") {
                    fail("layer \"" + layer.name + "\" of type " + type +
                         " lies between the input and the first convolutions");
                }
                // Where branches meet again, the layer is reached more than once; insert reports
                // only the first time, so it is queued once.
                if (seen.insert(consumer.layer).second) {
                    queue.push_back(consumer.layer);
                }
            }
        }
        // Without a convolution the channel order would reach the network's output, and rewriting
        // constants could not make up for it.
        if (convolutions == 0) {
            fail("no convolution follows the input");
        }
    }

    std::vector<Rewrite> result() const {
        std::vector<Rewrite> list;
        // The map is ordered by offset, so the list comes out sorted, which the overlap check in
        // reverseInputChannels relies on.
        for (const auto& [offset, rewrite] : rewrites) {
            list.push_back(rewrite);
        }
        return list;
    }

private:
    // A convolution's weights along their input-channel axis (1 of O, I, kh, kw).
    void weights(const std::string& id) {
        const Layer& layer = graph.layer(id);
        if (layer.type == "Const") {
            constantLayer(layer);
        } else if (layer.type == "Convert") {
            // A conversion changes the element type but not the layout, so the constant behind it
            // has the same channel axis.
            weights(graph.source(id, 0));
        } else if (layer.type == "FakeQuantize" || layer.type == "Multiply" || layer.type == "Subtract" ||
                   layer.type == "Add") {
            // Weights and their per-channel ranges, scales and zero points.
            weights(graph.source(id, 0));
            // Input 0 leads on to the weights and the others are their companions. A range given
            // per output channel, such as 64,1,1,1, has a single entry along the input-channel
            // axis, so constantLayer leaves it alone.
            for (std::size_t input = 1; input < layer.inputPorts.size(); ++input) {
                constant(graph.source(id, input));
            }
        } else {
            fail("the weights of a first convolution come through \"" + layer.name + "\" of type " + layer.type);
        }
    }

    // A constant combined with a rank-4 tensor whose axis 1 is the channel axis.
    void constant(const std::string& id) {
        const Layer& layer = graph.layer(id);
        if (layer.type == "Convert") {
            constant(graph.source(id, 0));
        } else if (layer.type == "Const") {
            constantLayer(layer);
        } else {
            fail("\"" + layer.name + "\" of type " + layer.type + " feeds a layer before the first convolutions");
        }
    }

    void constantLayer(const Layer& layer) {
        const ConstInfo info = constInfo(layer);
        // Broadcasting aligns trailing axes: axis 1 of four is the third from the end.
        if (info.shape.size() < 3) {
            return;
        }
        // A shape of 64,3,7,7 or 1,3,1,1 gives axis 1, and 3,1,1 gives axis 0. Shapes with fewer
        // than three axes don't reach the channel axis, and a single entry there applies to all
        // channels alike, so neither needs a rewrite.
        const std::size_t axis = info.shape.size() - 3;
        if (info.shape[axis] == 1) {
            return;
        }
        if (info.shape[axis] != channels) {
            fail("constant \"" + layer.name + "\" has " + std::to_string(info.shape[axis]) +
                 " entries along the channel axis, the input has " + std::to_string(channels));
        }
        // Several layers may use the same bytes, and one constant may be reached by several paths.
        // The range is still recorded once, because reversing it twice would restore the old
        // order. Sharing is accepted only when size, shape and axis agree, so that one reversal is
        // right for all of them.
        const auto found = rewrites.find(info.offset);
        if (found != rewrites.end()) {
            if (found->second.size != info.size || found->second.shape != info.shape || found->second.axis != axis) {
                fail("constants \"" + found->second.names.front() + "\" and \"" + layer.name +
                     "\" share bytes in different shapes");
            }
            found->second.names.push_back(layer.name);
            return;
        }
        rewrites[info.offset] = {info.offset, info.size, info.shape, info.elementSize, axis, {layer.name}};
    }

    const Graph& graph;
    std::uint64_t channels;
    std::size_t convolutions = 0;
    std::map<std::uint64_t, Rewrite> rewrites;
};

// Treats the bytes as outer blocks of count slices and swaps slices from both ends towards the
// middle. For 64,3,7,7 with 4-byte elements and axis 1 there are 64 blocks of three 196-byte
// slices: bytes 0 to 195 of each block change places with 392 to 587, and the middle slice stays.
// An element's own bytes keep their order, as the element size is part of the slice.
void reverseAxis(char* bytes, const Rewrite& rewrite) {
    std::uint64_t outer = 1;
    for (std::size_t i = 0; i < rewrite.axis; ++i) {
        outer *= rewrite.shape[i];
    }
    std::uint64_t inner = rewrite.elementSize;
    for (std::size_t i = rewrite.axis + 1; i < rewrite.shape.size(); ++i) {
        inner *= rewrite.shape[i];
    }
    const std::uint64_t count = rewrite.shape[rewrite.axis];
    for (std::uint64_t o = 0; o < outer; ++o) {
        char* block = bytes + o * count * inner;
        for (std::uint64_t c = 0; c < count / 2; ++c) {
            std::swap_ranges(block + c * inner, block + (c + 1) * inner, block + (count - 1 - c) * inner);
        }
    }
}

}  // namespace

// Changes the weights in place and returns the names of the constants rewritten, in order of their
// offsets.
std::vector<std::string> reverseInputChannels(const std::string& xml, std::string& weights) {
    engine::IrDescription description;
    try {
        description = engine::readIrDescription(xml.data(), xml.size());
    } catch (const engine::EngineError& error) {
        fail(std::string("the description does not read: ") + error.what());
    }
    const Graph graph(description);
    const Layer& input = graph.layer(graph.inputLayer());
    const auto shape = parseShape(attribute(input, "shape"));
    // The axis arithmetic in the Collector assumes a rank-4 image with channels on axis 1, and a
    // single channel would have nothing to reverse.
    if (shape.size() != 4 || shape[1] < 2) {
        fail("the input \"" + input.name + "\" is not an image of several channels (N, C, H, W)");
    }

    Collector collector(graph, shape[1]);
    collector.fromInput(graph.inputLayer());
    const std::vector<Rewrite> rewrites = collector.result();

    // Every rewritten byte must belong to the collected constants alone: a
    // constant elsewhere in the network that shares them would change too.
    std::set<std::string> rewritten;
    for (const auto& rewrite : rewrites) {
        rewritten.insert(rewrite.names.begin(), rewrite.names.end());
        // Compares the size with the room left after the offset, since offset + size could wrap
        // around for huge values and pass. The additions on rewrites further down rely on this
        // check.
        if (rewrite.offset > weights.size() || rewrite.size > weights.size() - rewrite.offset) {
            fail("constant \"" + rewrite.names.front() + "\" lies outside the weights");
        }
    }
    for (const auto& [id, layer] : graph.all()) {
        if (layer.type != "Const" || rewritten.count(layer.name)) {
            continue;
        }
        const std::uint64_t offset = byteCount(layer, "offset");
        const std::uint64_t size = byteCount(layer, "size");
        for (const auto& rewrite : rewrites) {
            // Two half-open ranges overlap when each starts before the other ends: 100 to 148 and
            // 148 to 160 only touch and are accepted.
            if (offset < rewrite.offset + rewrite.size && rewrite.offset < offset + size) {
                fail("constant \"" + layer.name + "\" shares bytes with \"" + rewrite.names.front() + "\"");
            }
        }
    }
    // With the list sorted by offset, comparing neighbours is enough. An overlap would have some
    // bytes moved twice.
    for (std::size_t i = 0; i + 1 < rewrites.size(); ++i) {
        if (rewrites[i].offset + rewrites[i].size > rewrites[i + 1].offset) {
            fail("constants \"" + rewrites[i].names.front() + "\" and \"" + rewrites[i + 1].names.front() +
                 "\" overlap");
        }
    }

    std::vector<std::string> names;
    for (const auto& rewrite : rewrites) {
        reverseAxis(weights.data() + rewrite.offset, rewrite);
        names.insert(names.end(), rewrite.names.begin(), rewrite.names.end());
    }
    return names;
}

}  // namespace pose_model_tool
