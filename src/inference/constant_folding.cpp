#include "inference/graph_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "inference/fake_quantize.hpp"
#include "inference/op_table.hpp"

// Evaluation of constant subgraphs: the fold rule of each operation kind
// (see op_table.cpp), on plain float tensors.

namespace engine {

namespace {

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

std::shared_ptr<Tensor> floatTensor(const Shape& shape) {
    auto t = std::make_shared<Tensor>();
    t->shape = shape;
    t->values.resize(static_cast<size_t>(elementCount(shape)));
    return t;
}

float applyBinary(const std::string& op, float a, float b) {
    if (op == "sum") return a + b;
    if (op == "prod") return a * b;
    if (op == "sub") return a - b;
    return std::max(a, b);
}

template <typename T>
float saturate(float v) {
    if (std::isnan(v)) return 0.f;
    double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<float>(static_cast<T>(std::min(std::max(std::trunc(double(v)), lo), hi)));
}

}  // namespace

TensorPtr foldConvert(const Node& node, const std::vector<TensorPtr>& in) {
    std::string to = attribute(node, "destination_type", "f32");
    auto out = std::make_shared<Tensor>(*in[0]);
    bool integer = to == "i8" || to == "u8" || to == "i32" || to == "i64" || to == "i16" || to == "u16" ||
                   to == "u32" || to == "u64";
    for (float& v : out->values) {
        if (to == "f16")
            v = static_cast<float>(cv::float16_t(v));
        else if (to == "i8")
            v = saturate<int8_t>(v);
        else if (to == "u8")
            v = saturate<uint8_t>(v);
        else if (integer)
            v = saturate<int32_t>(v);
        else if (to != "f32")
            fail(node, "unsupported destination_type \"" + to + "\"", NOT_IMPLEMENTED);
    }
    out->isInteger = integer;
    if (integer && !in[0]->isInteger) {
        out->integers.assign(out->values.begin(), out->values.end());
    } else if (!integer) {
        out->integers.clear();
    }
    return out;
}

// The ranges broadcast onto the input in any way (weights take one per output channel, the leading axis).
TensorPtr foldFakeQuantize(const Node& node, const std::vector<TensorPtr>& in) {
    const int64_t levels = fakeQuantizeLevels(node);
    const Shape& shape = in[0]->shape;
    auto out = floatTensor(shape);
    Broadcast b1(shape, in[1]->shape), b2(shape, in[2]->shape), b3(shape, in[3]->shape), b4(shape, in[4]->shape);
    for (size_t e = 0; e < out->values.size(); ++e) {
        const FqChannel ch = fakeQuantizeChannel(in[1]->values[b1(e)], in[2]->values[b2(e)], in[3]->values[b3(e)],
                                                 in[4]->values[b4(e)], levels);
        out->values[e] = fakeQuantizeValue(ch, in[0]->values[e]);
    }
    return out;
}

TensorPtr foldEltwise(const Node& node, const std::vector<TensorPtr>& in) {
    std::string op = attribute(node, "operation", "sum");
    TensorPtr acc = in[0];
    for (size_t i = 1; i < in.size(); ++i) {
        Shape shape = broadcastShapes(node, acc->shape, in[i]->shape);
        auto out = floatTensor(shape);
        Broadcast oa(shape, acc->shape), ob(shape, in[i]->shape);
        for (size_t e = 0; e < out->values.size(); ++e)
            out->values[e] = applyBinary(op, acc->values[oa(e)], in[i]->values[ob(e)]);
        if (acc->isInteger && in[i]->isInteger) {
            out->isInteger = true;
            out->integers.resize(out->values.size());
            for (size_t e = 0; e < out->values.size(); ++e) {
                int64_t a = acc->integers[oa(e)], b = in[i]->integers[ob(e)];
                out->integers[e] = op == "sum" ? a + b : op == "prod" ? a * b : op == "sub" ? a - b : std::max(a, b);
            }
        }
        acc = out;
    }
    return acc;
}

TensorPtr foldActivation(const Node& node, const std::vector<TensorPtr>& in) {
    const OpId t = node.op;
    auto out = std::make_shared<Tensor>(*in[0]);
    out->isInteger = false;
    out->integers.clear();
    double slope = numberAttribute(node, "negative_slope", 0.0);
    double alpha = numberAttribute(node, "alpha", 1.0);
    double lo = numberAttribute(node, "min", 0.0), hi = numberAttribute(node, "max", 0.0);
    double power = numberAttribute(node, "power", 1.0), scale = numberAttribute(node, "scale", 1.0),
           shift = numberAttribute(node, "shift", 0.0);
    for (float& v : out->values) {
        if (t == OpId::ReLU)
            v = v >= 0.f ? v : static_cast<float>(v * slope);
        else if (t == OpId::Elu)
            v = v >= 0.f ? v : static_cast<float>(alpha * (std::exp(double(v)) - 1.0));
        else if (t == OpId::Clamp)
            v = static_cast<float>(std::min(std::max(double(v), lo), hi));
        else
            v = static_cast<float>(std::pow(shift + scale * v, power));
    }
    return out;
}

TensorPtr foldReshape(const Node& node, const std::vector<TensorPtr>& in) {
    auto out = std::make_shared<Tensor>(*in[0]);
    out->shape = reshapeTarget(node, in[0]->shape, *in[1]);
    return out;
}

TensorPtr foldConcat(const Node& node, const std::vector<TensorPtr>& in) {
    std::vector<Shape> shapes;
    for (const TensorPtr& p : in) shapes.push_back(p->shape);
    const Shape shape = concatShape(node, shapes, in);
    const int64_t axis = normaliseAxis(node, integerAttribute(node, "axis", 1), shape.size());
    auto out = std::make_shared<Tensor>();
    out->shape = shape;
    out->values.reserve(static_cast<size_t>(elementCount(shape)));
    bool integer = std::all_of(in.begin(), in.end(), [](const TensorPtr& p) { return p->isInteger; });
    out->isInteger = integer;
    int64_t outer = 1, inner = 1;
    for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
    for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
    for (int64_t o = 0; o < outer; ++o)
        for (const TensorPtr& p : in) {
            int64_t chunk = p->shape[axis] * inner;
            out->values.insert(out->values.end(), p->values.begin() + o * chunk, p->values.begin() + (o + 1) * chunk);
            if (integer)
                out->integers.insert(out->integers.end(), p->integers.begin() + o * chunk,
                                     p->integers.begin() + (o + 1) * chunk);
        }
    return out;
}

TensorPtr foldConstant(const Node& node, const std::vector<TensorPtr>& inputs) {
    const OpKind& op = opKind(node.op);
    return op.fold ? op.fold(node, inputs) : nullptr;
}

}  // namespace engine
