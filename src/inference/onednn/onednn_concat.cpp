/*
 * Joins tensors along their channels with one loop that writes the parts side by side for each
 * pixel, as floats. Cases it does not cover go to generic(), which is possible because concat()
 * returns false before it has created a value or a step. When all inputs are int8, they are also
 * noted in concatParts, where convolution() looks to run on the parts themselves instead of the
 * float result.
 */
#include <algorithm>
#include <cstring>

#include "inference/onednn/onednn_compiler.hpp"

namespace engine::onednn {

// Along the channels of rank-4 tensors: the result is float, so inputs of different ranges meet exactly. Int8
// inputs are read directly, each channel times its scale.
bool Compiler::concat(size_t index) {
    const Node& node = graph.nodes[index];
    const Shape& shape = shapes[index];
    if (shape.size() != 4 || normaliseAxis(node, integerAttribute(node, "axis", 1), 4) != 1) return false;
    struct Part {
        ValuePtr value;
        std::vector<float> scale;  // per channel, int8 parts only
    };
    std::vector<Part> parts;
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        const ValuePtr& v = values[node.inputs[i]];
        // A constant input has no value; generic() can take it.
        if (!v) return false;
        Part part{v, {}};
        // Spread to one scale per channel here, so that the loop can index s[k] however many
        // scales the value holds.
        if (v->type != dt::f32)
            for (int64_t k = 0; k < v->channels(); ++k) part.scale.push_back(v->scaleOf(k));
        parts.push_back(std::move(part));
    }
    ValuePtr out = newValue(shape, dt::f32);
    values[index] = out;
    // A single float input keeps the node out of concatParts, since a convolution per part needs
    // int8 sources throughout.
    if (std::all_of(parts.begin(), parts.end(), [](const Part& p) { return p.value->type != dt::f32; }))
        concatParts[static_cast<int>(index)] = node.inputs;
    std::vector<ValuePtr> uses = {out};
    for (const Part& part : parts) uses.push_back(part.value);
    step(
        [parts, out](const Buffers& buffers) {
            const int64_t c = out->channels();
            const int64_t pixels = static_cast<int64_t>(out->pixels());
            float* dst = out->data<float>(buffers);
#pragma omp parallel for if (worthThreads(out->count()))
            for (int64_t p = 0; p < pixels; ++p) {
                // With parts of 2 and 3 channels a row has 5 floats: pixel 4 starts at 20, and its
                // second part is written from 22 and read from 4 * 3 = 12. Rows do not overlap, so
                // threads can share out the pixels.
                float* row = dst + p * c;
                for (const Part& part : parts) {
                    const int64_t pc = part.value->channels();
                    const float* s = part.scale.data();
                    switch (part.value->type) {
                        case dt::u8: {
                            const uint8_t* q = part.value->data<uint8_t>(buffers) + p * pc;
                            for (int64_t k = 0; k < pc; ++k) row[k] = static_cast<float>(q[k]) * s[k];
                            break;
                        }
                        case dt::s8: {
                            const int8_t* q = part.value->data<int8_t>(buffers) + p * pc;
                            for (int64_t k = 0; k < pc; ++k) row[k] = static_cast<float>(q[k]) * s[k];
                            break;
                        }
                        default:
                            // Float parts are copied as they are; their scale list is empty and s
                            // must not be read.
                            std::memcpy(row, part.value->data<float>(buffers) + p * pc, size_t(pc) * sizeof(float));
                    }
                    row += pc;
                }
            }
        },
        std::move(uses), node.name, "concat", "loop");
    return true;
}

void Compiler::concatenation(size_t index) {
    if (!concat(index)) generic(index);
}

}  // namespace engine::onednn
