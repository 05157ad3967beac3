#pragma once

// What the op kinds' own files share: the entry of each kind (op_table.cpp
// lists them in the order of OpId) and the helpers their rules use.

#include <memory>
#include <string>
#include <vector>

#include "inference/ir_graph.hpp"
#include "inference/op_table.hpp"

namespace engine::ops {

// The entry of each op kind, one per file of this folder.
const OpKind& parameter();
const OpKind& constant();
const OpKind& result();
const OpKind& convert();
const OpKind& fakeQuantize();
const OpKind& convolution();
const OpKind& groupConvolution();
const OpKind& pooling();
const OpKind& eltwise();
const OpKind& relu();
const OpKind& elu();
const OpKind& clamp();
const OpKind& power();
const OpKind& concat();
const OpKind& reshape();

// The shape rule of every kind whose output is shaped as its first input.
Shape sameAsInput(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);

// A float tensor of the shape, zero-filled.
std::shared_ptr<Tensor> floatTensor(const Shape& shape);

// A float copy of input with f applied to every element: the fold rule of an activation.
template <class F>
TensorPtr mapValues(const Tensor& input, F f) {
    auto out = std::make_shared<Tensor>(input);
    out->isInteger = false;
    out->integers.clear();
    for (float& v : out->values) v = f(v);
    return out;
}

// Where each element of a broadcast result reads one operand: the same
// element, a single value, one value per block of trailing elements (the
// usual per-channel constant), or an index table for anything else.
class Broadcast {
public:
    Broadcast(const Shape& out, const Shape& in) {
        int64_t total = elementCount(out), count = elementCount(in);
        if (count == total && shapeEndsEqual(out, in)) {
            mode = Same;
        } else if (count == 1) {
            mode = Single;
        } else if (leadingOnly(out, in)) {
            mode = Blocks;
            block = total / count;
        } else {
            mode = Table;
            offsets = tableOf(out, in);
        }
    }
    size_t operator()(size_t e) const {
        switch (mode) {
            case Same: return e;
            case Single: return 0;
            case Blocks: return e / static_cast<size_t>(block);
            default: return static_cast<size_t>(offsets[e]);
        }
    }

private:
    enum Mode { Same, Single, Blocks, Table };

    static bool shapeEndsEqual(const Shape& out, const Shape& in) {
        for (size_t k = 0; k < in.size(); ++k)
            if (in[in.size() - 1 - k] != out[out.size() - 1 - k]) return false;
        return true;
    }

    // `in` matches `out` on a leading run of axes and is 1 on all the others.
    static bool leadingOnly(const Shape& out, const Shape& in) {
        size_t offset = out.size() - in.size();
        bool trailing = false;
        for (size_t i = 0; i < out.size(); ++i) {
            int64_t d = i < offset ? 1 : in[i - offset];
            if (i < offset && out[i] != 1) return false;
            if (d == out[i] && !trailing) continue;
            if (d != 1) return false;
            trailing = true;
        }
        return true;
    }

    static std::vector<int64_t> tableOf(const Shape& out, const Shape& in) {
        size_t rank = out.size();
        std::vector<int64_t> strides(rank, 0);
        int64_t stride = 1;
        for (size_t k = 0; k < in.size(); ++k) {
            size_t i = in.size() - 1 - k;
            size_t o = rank - 1 - k;
            strides[o] = in[i] == 1 ? 0 : stride;
            stride *= in[i];
        }
        int64_t total = elementCount(out);
        std::vector<int64_t> table(static_cast<size_t>(total));
        std::vector<int64_t> index(rank, 0);
        int64_t offset = 0;
        for (int64_t e = 0; e < total; ++e) {
            table[static_cast<size_t>(e)] = offset;
            for (size_t k = rank; k-- > 0;) {
                ++index[k];
                offset += strides[k];
                if (index[k] < out[k]) break;
                offset -= strides[k] * index[k];
                index[k] = 0;
            }
        }
        return table;
    }

    Mode mode = Same;
    int64_t block = 1;
    std::vector<int64_t> offsets;
};

}  // namespace engine::ops
