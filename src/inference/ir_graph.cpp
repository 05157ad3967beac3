/*
 * Helpers that work on the graph's nodes and shapes: they count elements within a limit, read
 * textual attributes as numbers and build error messages. Attributes stay strings in the node and
 * are parsed anew at each call; a missing one yields the caller's fallback, while text such as
 * "3x" throws an EngineError that names the node through describe(). Nothing here keeps state
 * between calls.
 */
#include "inference/ir_graph.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace engine {

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// An empty shape is a scalar and counts as 1. The limit is tested by division before multiplying,
// so the product cannot overflow: for [1,3,8192,4096] the count is 24576 when d is 4096, which
// exceeds 67108864 / 4096 = 16384, and it throws.
int64_t elementCount(const Shape& shape) {
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw EngineError(PARAMETER_MISMATCH, "negative dimension in " + shapeText(shape));
        if (d != 0 && count > kMaxElements / d)
            throw EngineError(OUT_OF_BOUNDS, "tensor " + shapeText(shape) + " is too large");
        count *= d;
    }
    if (count > kMaxElements) throw EngineError(OUT_OF_BOUNDS, "tensor " + shapeText(shape) + " is too large");
    return count;
}

std::string describe(const Node& node) {
    return "layer '" + node.name + "' (" + (node.sourceType.empty() ? std::string(opName(node.op)) : node.sourceType) +
           ")";
}

void fail(const Node& node, const std::string& what, IEStatusCode status) {
    throw EngineError(status, describe(node) + ": " + what);
}

bool hasAttribute(const Node& node, const std::string& key) { return node.attributes.count(key) != 0; }

std::string attribute(const Node& node, const std::string& key, const std::string& fallback) {
    auto it = node.attributes.find(key);
    return it == node.attributes.end() ? fallback : it->second;
}

double numberAttribute(const Node& node, const std::string& key, double fallback) {
    auto it = node.attributes.find(key);
    if (it == node.attributes.end()) return fallback;
    const char* begin = it->second.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // fail a good number.
    errno = 0;
    double value = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // strtod also accepts "inf" and "nan", which isfinite refuses here.
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw EngineError(GENERAL_ERROR,
                          describe(node) + ": attribute " + key + "=\"" + it->second + "\" is not a number");
    return value;
}

namespace {

int64_t parseInteger(const Node& node, const std::string& key, const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // The bound of 2^40 either way is far inside int64_t, which leaves callers headroom for
    // arithmetic on the values.
    if (end == begin || *end != '\0' || errno == ERANGE || value > (int64_t(1) << 40) || value < -(int64_t(1) << 40))
        throw EngineError(GENERAL_ERROR, describe(node) + ": attribute " + key + "=\"" + text + "\" is not an integer");
    return value;
}

}  // namespace

int64_t integerAttribute(const Node& node, const std::string& key, int64_t fallback) {
    auto it = node.attributes.find(key);
    if (it == node.attributes.end()) return fallback;
    return parseInteger(node, key, it->second);
}

// An attribute that is present but blank gives an empty list, not the fallback. An empty item, as
// in "1,,2" or "1,", throws in parseInteger.
std::vector<int64_t> integerListAttribute(const Node& node, const std::string& key,
                                          const std::vector<int64_t>& fallback) {
    auto it = node.attributes.find(key);
    if (it == node.attributes.end()) return fallback;
    std::vector<int64_t> values;
    const std::string& text = it->second;
    size_t start = 0;
    if (text.find_first_not_of(" \t") == std::string::npos) return values;
    while (true) {
        size_t comma = text.find(',', start);
        // At the last item comma is npos, and substr cuts the oversized length to the end of the
        // text.
        values.push_back(parseInteger(node, key, text.substr(start, comma - start)));
        if (values.size() > 16)
            throw EngineError(GENERAL_ERROR, describe(node) + ": attribute " + key + " has too many values");
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

// Axes are aligned from the right, as in numpy: [3,1,1] against [1,3,8,8] has offset 1, so its 3
// lands on axis 1 and matches. [8] lands on axis 3 and is refused. An empty c passes as a single
// value.
bool perChannel(const Shape& c, const Shape& shape) {
    if (c.size() > shape.size()) return false;
    std::size_t offset = shape.size() - c.size();
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c[i] != 1 && !(i + offset == 1 && c[i] == shape[1])) return false;
    return true;
}

Graph withoutConstants(const Graph& graph) {
    Graph slim = graph;
    // The copy shares its tensors with the original graph, so this drops references and leaves the
    // original's values in place.
    for (Node& node : slim.nodes) node.value.reset();
    return slim;
}

}  // namespace engine
