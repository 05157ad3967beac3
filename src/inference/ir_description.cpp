/*
 * Parses a network's XML into an IrDescription of layers, ports, weight ranges and edges, without
 * touching the weights themselves. readIrDescription checks the root and version, then hands each
 * layer element to readLayer, which reads its ports through readPort. Malformed input ends in an
 * EngineError that says where in the XML it arose. weightsBytesUsed works afterwards on the
 * finished description.
 */
#include "inference/ir_description.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <pugixml.hpp>

#include "inference/ir_builder.hpp"

namespace engine {

namespace reader {

// Puts the text on a throwaway node so that integerAttribute parses it, which keeps one set of
// integer rules for the XML and for node attributes. Callers here catch its EngineError to add the
// place or to skip the value.
int64_t parseInt(const std::string& text, const std::string& what) {
    Node probe;
    probe.name = what;
    probe.attributes["value"] = text;
    return integerAttribute(probe, "value", 0);
}

}  // namespace reader

namespace {

using reader::parseInt;

[[noreturn]] void fail(const IrLayer& layer, const std::string& what, IEStatusCode status = NETWORK_NOT_READ) {
    throw EngineError(status, where(layer) + ": " + what);
}

// An absent attribute and one that is not an integer give different messages; the parser's own
// error is replaced by one that names the layer.
int64_t requireInt(const IrLayer& layer, const pugi::xml_node& node, const char* key) {
    pugi::xml_attribute attr = node.attribute(key);
    if (!attr) fail(layer, std::string("missing attribute ") + key);
    try {
        return parseInt(attr.value(), key);
    } catch (const EngineError&) {
        fail(layer, std::string("attribute ") + key + "=\"" + attr.value() + "\" is not an integer");
    }
}

IrPort readPort(const IrLayer& layer, const pugi::xml_node& port) {
    IrPort p;
    p.id = requireInt(layer, port, "id");
    p.precision = port.attribute("precision").value();
    for (pugi::xml_node dim : port.children("dim")) {
        p.hasDims = true;
        int64_t value = 0;
        try {
            value = parseInt(dim.text().get(), "dim");
        } catch (const EngineError&) {
            fail(layer, "port " + std::to_string(p.id) + " has a dimension that is not an integer");
        }
        // Zero is accepted as a dimension. The check stands outside the try, so its message is not
        // replaced by the one about integers.
        if (value < 0) fail(layer, "port " + std::to_string(p.id) + " has a negative dimension");
        p.dims.push_back(value);
        // Tested after the push: eight dimensions pass and the ninth throws.
        if (p.dims.size() > IE_MAX_DIMS) fail(layer, "port " + std::to_string(p.id) + " has too many dimensions");
    }
    // A port without <dim> children is a scalar in versions 10 and 11.
    p.hasDims = true;
    return p;
}

IrLayer readLayer(const pugi::xml_node& node) {
    IrLayer layer;
    // Offset, name and type are filled before the id is read, because where() builds every failure
    // message from them.
    layer.xmlOffset = node.offset_debug();
    layer.name = node.attribute("name").value();
    layer.type = node.attribute("type").value();
    layer.precision = node.attribute("precision").value();
    layer.id = requireInt(layer, node, "id");
    if (layer.type.empty()) fail(layer, "missing type");
    for (pugi::xml_attribute attr : node.child("data").attributes()) layer.attributes[attr.name()] = attr.value();
    // One set serves inputs and outputs, so a port id must be unique across the whole layer: an
    // input 0 and an output 0 are refused.
    std::set<int64_t> ids;
    for (pugi::xml_node port : node.child("input").children("port")) {
        layer.inputs.push_back(readPort(layer, port));
        if (!ids.insert(layer.inputs.back().id).second)
            fail(layer, "duplicate port " + std::to_string(layer.inputs.back().id));
    }
    for (pugi::xml_node port : node.child("output").children("port")) {
        layer.outputs.push_back(readPort(layer, port));
        if (!ids.insert(layer.outputs.back().id).second)
            fail(layer, "duplicate port " + std::to_string(layer.outputs.back().id));
    }
    for (pugi::xml_node blob : node.child("blobs").children()) {
        IrBlob b;
        b.offset = requireInt(layer, blob, "offset");
        b.size = requireInt(layer, blob, "size");
        b.precision = blob.attribute("precision").value();
        // Keyed by element name, so a repeated name keeps the last entry. Offset and size are only
        // known to be integers at this point.
        layer.blobs[blob.name()] = b;
    }
    return layer;
}

}  // namespace

// Gives the furthest end of any weight range, not the sum of sizes, since ranges may overlap: 100
// bytes at 0 and 16 bytes at 64 give 100. Without ranges the result is 0.
int64_t weightsBytesUsed(const IrDescription& description) {
    int64_t used = 0;
    const auto reach = [&used](int64_t offset, int64_t size) {
        // Comparing against INT64_MAX - size keeps offset + size from overflowing; negative or
        // overflowing ranges are left out of the result.
        if (offset >= 0 && size >= 0 && offset <= INT64_MAX - size) {
            used = std::max(used, offset + size);
        }
    };
    for (const IrLayer& layer : description.layers) {
        for (const auto& blob : layer.blobs) {
            reach(blob.second.offset, blob.second.size);
        }
        const auto offset = layer.attributes.find("offset");
        const auto size = layer.attributes.find("size");
        if (layer.type == "Const" && offset != layer.attributes.end() && size != layer.attributes.end()) {
            try {
                // Both values are parsed before reach runs, so a bad one drops the whole range.
                reach(parseInt(offset->second, "offset"), parseInt(size->second, "size"));
            } catch (const EngineError&) {
                // refused by the reader, with its place
            }
        }
    }
    return used;
}

std::string where(const IrLayer& layer) {
    return "layer '" + layer.name + "' (" + layer.type + ") at byte " + std::to_string(layer.xmlOffset);
}

// Returns bytes per element, or 0 for an unknown type, so callers must test for 0 before dividing
// by it.
size_t elementSize(const std::string& type) {
    static const std::map<std::string, size_t> sizes = {{"f64", 8}, {"f32", 4}, {"f16", 2},    {"bf16", 2}, {"i64", 8},
                                                        {"u64", 8}, {"i32", 4}, {"u32", 4},    {"i16", 2},  {"u16", 2},
                                                        {"i8", 1},  {"u8", 1},  {"boolean", 1}};
    auto found = sizes.find(type);
    return found == sizes.end() ? 0 : found->second;
}

IrDescription readIrDescription(const char* xml, size_t xmlSize) {
    if (!xml || xmlSize == 0) throw EngineError(NETWORK_NOT_READ, "the network description is empty");
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(xml, xmlSize);
    if (!parsed)
        throw EngineError(NETWORK_NOT_READ, std::string("malformed XML: ") + parsed.description() + " at byte " +
                                                std::to_string(parsed.offset));
    pugi::xml_node net = doc.child("net");
    if (!net) throw EngineError(NETWORK_NOT_READ, "not a network description: no <net> element");
    std::string versionText = net.attribute("version").value();
    IrDescription description;
    // The version is matched as exact text, so "10" is accepted but "010" becomes 0 and is refused
    // below.
    description.version = versionText == "7" ? 7 : versionText == "10" ? 10 : versionText == "11" ? 11 : 0;
    if (!description.version) throw EngineError(NOT_IMPLEMENTED, "unsupported network version \"" + versionText + "\"");
    description.precision = net.attribute("precision").value();
    // A missing layers or edges element yields an empty list, as pugixml iterates over nothing for
    // an absent node.
    for (pugi::xml_node layer : net.child("layers").children("layer")) description.layers.push_back(readLayer(layer));
    for (pugi::xml_node edge : net.child("edges").children("edge")) {
        auto number = [&](const char* key) -> int64_t {
            pugi::xml_attribute attr = edge.attribute(key);
            try {
                if (attr) return parseInt(attr.value(), key);
            } catch (const EngineError&) {}
            // Reached both when the attribute is absent and when parsing threw, as the empty catch
            // falls through to here.
            throw EngineError(NETWORK_NOT_READ, std::string("edge at byte ") + std::to_string(edge.offset_debug()) +
                                                    ": bad or missing " + key);
        };
        // Braced initialisers run left to right, so the first bad attribute in this order is the
        // one reported. Whether the layers and ports exist is not checked here.
        description.edges.push_back(
            {number("from-layer"), number("from-port"), number("to-layer"), number("to-port"), edge.offset_debug()});
    }
    return description;
}

}  // namespace engine
