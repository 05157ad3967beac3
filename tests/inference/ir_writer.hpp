/*
 * Collects layers one at a time and turns them into XML text, with the constants' values packed
 * into a byte buffer beside it. Adding a layer returns its id, which later calls take as an input,
 * so a layer must be added before those that consume it. The XML refers to constants by offset and
 * size in that buffer, so the text and the buffer belong together and are taken once the last
 * layer is in. Version 7 differs from the others in its input type and in keeping those offsets in
 * a separate element instead of the attributes.
 */
#pragma once

// Writes small network descriptions (format versions 7 and 10) with their
// weights, for tests that check the engine against hand-computed results.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace engine_test {

using Dims = std::vector<int64_t>;
using Attributes = std::map<std::string, std::string>;

class IrWriter {
public:
    explicit IrWriter(int version) : version(version) {}

    // A computed input (Parameter, or Input in version 7).
    int input(const std::string& name, const Dims& shape) {
        Attributes data;
        // Version 7 states the shape on the output port alone, so the attributes stay empty.
        if (version != 7) data = {{"element_type", "f32"}, {"shape", list(shape)}};
        return add(version == 7 ? "Input" : "Parameter", name, data, {}, shape, "FP32");
    }

    // A constant stored in the weights as `type` (f32, f16, i8, u8, i32, i64).
    int constant(const std::string& name, const std::string& type, const Dims& shape,
                 const std::vector<double>& values) {
        // The offset is taken before appending and the size after. Six f32 values in an empty
        // buffer give offset 0 and size 24, and the next constant starts at 24 without padding.
        size_t offset = weights.size();
        append(type, values);
        size_t size = weights.size() - offset;
        if (version == 7) {
            int id = add("Const", name, {}, {}, shape, precisionName(type));
            blobs[id] = "<custom offset=\"" + std::to_string(offset) + "\" size=\"" + std::to_string(size) +
                        "\" precision=\"" + precisionName(type) + "\"/>";
            return id;
        }
        return add("Const", name,
                   {{"element_type", type},
                    {"offset", std::to_string(offset)},
                    {"size", std::to_string(size)},
                    {"shape", list(shape)}},
                   {}, shape, precisionName(type));
    }

    // An operation with one output of the given shape.
    int op(const std::string& type, const std::string& name, const Attributes& data, const std::vector<int>& inputs,
           const Dims& outShape) {
        return add(type, name, data, inputs, outShape, "FP32");
    }

    // Version 7 weights and biases carried by the layer itself.
    void blob(int layer, const std::string& kind, const std::string& type, const std::vector<double>& values) {
        size_t offset = weights.size();
        append(type, values);
        // Appends to the layer's entry, so one layer can carry weights and then biases in the same
        // blobs element.
        blobs[layer] += "<" + kind + " offset=\"" + std::to_string(offset) + "\" size=\"" +
                        std::to_string(weights.size() - offset) + "\" precision=\"" + precisionName(type) + "\"/>";
    }

    // A sink named after its source. It gets no output port in xml(), so its empty shape is not
    // written.
    void result(int from) { op("Result", layers[from].name + "/sink", {}, {from}, {}); }

    std::string xml() const {
        std::string s =
            "<?xml version=\"1.0\" ?>\n<net name=\"test\" version=\"" + std::to_string(version) + "\">\n<layers>\n";
        for (size_t id = 0; id < layers.size(); ++id) {
            const Layer& l = layers[id];
            s += "<layer id=\"" + std::to_string(id) + "\" name=\"" + l.name + "\" type=\"" + l.type + "\"";
            if (version != 7) s += " version=\"opset1\"";
            s += ">\n";
            if (!l.data.empty()) {
                s += "<data";
                for (const auto& kv : l.data) s += " " + kv.first + "=\"" + kv.second + "\"";
                s += "/>\n";
            }
            if (!l.inputs.empty()) {
                s += "<input>\n";
                for (size_t i = 0; i < l.inputs.size(); ++i)
                    s += port(static_cast<int>(i), layers[l.inputs[i]].shape, "");
                s += "</input>\n";
            }
            // The output port is numbered after the inputs: a convolution with two inputs has them
            // on ports 0 and 1 and its result on 2.
            if (l.type != "Result")
                s += "<output>\n" + port(static_cast<int>(l.inputs.size()), l.shape, l.precision) + "</output>\n";
            auto b = blobs.find(static_cast<int>(id));
            if (b != blobs.end()) s += "<blobs>" + b->second + "</blobs>\n";
            s += "</layer>\n";
        }
        s += "</layers>\n<edges>\n";
        for (size_t id = 0; id < layers.size(); ++id)
            for (size_t i = 0; i < layers[id].inputs.size(); ++i) {
                int from = layers[id].inputs[i];
                // Repeats the numbering used for the output port above; the two must change
                // together, or the edges point to ports that don't exist.
                s += "<edge from-layer=\"" + std::to_string(from) + "\" from-port=\"" +
                     std::to_string(layers[from].inputs.size()) + "\" to-layer=\"" + std::to_string(id) +
                     "\" to-port=\"" + std::to_string(i) + "\"/>\n";
            }
        s += "</edges>\n</net>\n";
        return s;
    }

    std::vector<uint8_t> weights;

private:
    struct Layer {
        std::string type, name, precision;
        Attributes data;
        std::vector<int> inputs;
        Dims shape;
    };

    static std::string list(const Dims& d) {
        std::string s;
        for (size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
        return s;
    }

    // Throws std::out_of_range for a type not in the table. append() would store such a type as
    // i64, so this lookup is what rejects it.
    static std::string precisionName(const std::string& type) {
        static const std::map<std::string, std::string> names = {{"f32", "FP32"}, {"f16", "FP16"}, {"i8", "I8"},
                                                                 {"u8", "U8"},    {"i32", "I32"},  {"i64", "I64"}};
        return names.at(type);
    }

    std::string port(int id, const Dims& shape, const std::string& precision) const {
        std::string s = "<port id=\"" + std::to_string(id) + "\"";
        if (!precision.empty()) s += " precision=\"" + precision + "\"";
        s += ">";
        for (int64_t d : shape) s += "<dim>" + std::to_string(d) + "</dim>";
        return s + "</port>\n";
    }

    template <typename T>
    void put(T v) {
        // The bytes are stored in the host's order.
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        weights.insert(weights.end(), bytes, bytes + sizeof(T));
    }

    // Casts to integers cut towards zero, so 2.7 stored as i8 becomes 2, and values must fit the
    // type. f16 goes through float first and is stored as its raw bits.
    void append(const std::string& type, const std::vector<double>& values) {
        for (double v : values) {
            if (type == "f32")
                put(static_cast<float>(v));
            else if (type == "f16")
                put(cv::float16_t(static_cast<float>(v)).bits());
            else if (type == "i8")
                put(static_cast<int8_t>(v));
            else if (type == "u8")
                put(static_cast<uint8_t>(v));
            else if (type == "i32")
                put(static_cast<int32_t>(v));
            else
                put(static_cast<int64_t>(v));
        }
    }

    // The id is the position in `layers`; nothing is removed or reordered, so ids stay valid.
    int add(const std::string& type, const std::string& name, const Attributes& data, const std::vector<int>& inputs,
            const Dims& shape, const std::string& precision) {
        layers.push_back({type, name, precision, data, inputs, shape});
        return static_cast<int>(layers.size() - 1);
    }

    int version;
    std::vector<Layer> layers;
    std::map<int, std::string> blobs;
};

}  // namespace engine_test
