#include <algorithm>
#include <cstring>

#include "inference/onednn/onednn_compiler.hpp"

namespace engine::onednn {

namespace {

// An operand of an element-wise pass: a computed tensor read in its own type
// (int8 times its scale), or a constant per channel.
struct Operand {
    ValuePtr value;
    std::vector<float> perElement;  // a block's scales (int8 value) or values (constant); empty for float values
};

enum class Binary { Sum, Prod, Sub, Max };

Binary binaryOf(const Node& node) {
    std::string op = attribute(node, "operation", "sum");
    return op == "sum" ? Binary::Sum : op == "prod" ? Binary::Prod : op == "sub" ? Binary::Sub : Binary::Max;
}

// Element-wise work between the primitives as one pass over a channels-last
// tensor: the first operand, each operation in turn, and optionally a
// FakeQuantize, written as float or as its int8 grid. The tensor is walked in
// blocks of whole pixels, so that per-channel parameters are plain arrays of a
// block's length and the loops vectorise; int8 operands are read directly.
struct Pointwise {
    Operand first;
    std::vector<std::pair<Binary, Operand>> operations;
    bool fakeQuantize = false;
    int zero = 0;                                                            // int8 output: the grid's level of zero
    std::vector<float> low, high, inLow, inScale, outLow, outStep, outHigh;  // FakeQuantize, per block element
    ValuePtr out;
    size_t block = 0;

    // A second copy for AVX2 (no FMA, so every result is the same bit for bit) is chosen at load where the CPU
    // has it: the build targets the base instruction set.
    __attribute__((target_clones("avx2", "default"))) void run(const Buffers& buffers) const {
        const size_t n = out->count();
        const int64_t blocks = static_cast<int64_t>((n + block - 1) / block);
#pragma omp parallel for if (worthThreads(n))
        for (int64_t b = 0; b < blocks; ++b) {
            thread_local std::vector<float> scratch;
            if (scratch.size() < 3 * block) scratch.resize(3 * block);
            const size_t start = static_cast<size_t>(b) * block, length = std::min(block, n - start);
            const float* x = read(first, buffers, start, length, scratch.data());
            for (const auto& operation : operations) {
                const float* y = read(operation.second, buffers, start, length, scratch.data() + block);
                float* t = scratch.data() + 2 * block;
                combine(operation.first, x, y, t, length);
                x = t;
            }
            write(x, buffers, start, length);
        }
    }

private:
    static const float* read(const Operand& o, const Buffers& buffers, size_t start, size_t length, float* buffer) {
        if (!o.value) return o.perElement.data();
        const float* s = o.perElement.data();
        switch (o.value->type) {
            case dt::u8: {
                const uint8_t* q = o.value->data<uint8_t>(buffers) + start;
                for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<float>(q[i]) * s[i];
                return buffer;
            }
            case dt::s8: {
                const int8_t* q = o.value->data<int8_t>(buffers) + start;
                for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<float>(q[i]) * s[i];
                return buffer;
            }
            default: return o.value->data<float>(buffers) + start;
        }
    }

    static void combine(Binary op, const float* x, const float* y, float* t, size_t length) {
        switch (op) {
            case Binary::Sum:
                for (size_t i = 0; i < length; ++i) t[i] = x[i] + y[i];
                break;
            case Binary::Prod:
                for (size_t i = 0; i < length; ++i) t[i] = x[i] * y[i];
                break;
            case Binary::Sub:
                for (size_t i = 0; i < length; ++i) t[i] = x[i] - y[i];
                break;
            case Binary::Max:
                for (size_t i = 0; i < length; ++i) t[i] = std::max(x[i], y[i]);
                break;
        }
    }

    // The FakeQuantize as the int8 grid's level (whose value is the level times the step).
    template <typename T>
    void quantize(const float* __restrict x, T* __restrict q, size_t length) const {
        const float* __restrict lo = low.data(), * __restrict hi = high.data();
        const float* __restrict il = inLow.data(), * __restrict is = inScale.data();
        const int z = zero;
        for (size_t i = 0; i < length; ++i) {
            const float level = fakeQuantizeLevel(x[i], lo[i], hi[i], il[i], is[i]);
            q[i] = static_cast<T>(static_cast<int>(x[i] <= lo[i] ? 0.f : level) + z);
        }
    }

    void dequantize(const float* __restrict x, float* __restrict dst, size_t length) const {
        const float* __restrict lo = low.data(), * __restrict hi = high.data();
        const float* __restrict il = inLow.data(), * __restrict is = inScale.data();
        const float* __restrict ol = outLow.data(), * __restrict os = outStep.data(), * __restrict oh = outHigh.data();
        for (size_t i = 0; i < length; ++i)
            dst[i] = fakeQuantizeValue(x[i], lo[i], hi[i], il[i], is[i], ol[i], os[i], oh[i]);
    }

    void write(const float* x, const Buffers& buffers, size_t start, size_t length) const {
        if (!fakeQuantize) {
            std::memcpy(out->data<float>(buffers) + start, x, length * sizeof(float));
        } else if (out->type == dt::u8) {
            quantize(x, out->data<uint8_t>(buffers) + start, length);
        } else if (out->type == dt::s8) {
            quantize(x, out->data<int8_t>(buffers) + start, length);
        } else {
            dequantize(x, out->data<float>(buffers) + start, length);
        }
    }
};

// Whole pixels of about a thousand elements: small enough for the first-level cache.
size_t blockLength(int64_t channels) {
    const size_t c = static_cast<size_t>(std::max<int64_t>(1, channels));
    return std::max<size_t>(1, 1024 / c) * c;
}

// One value per channel (or one for all), repeated over a block.
std::vector<float> spread(const std::function<float(int64_t)>& ofChannel, int64_t channels, size_t block) {
    std::vector<float> out(block);
    for (size_t i = 0; i < block; ++i) out[i] = ofChannel(static_cast<int64_t>(i % static_cast<size_t>(channels)));
    return out;
}

}  // namespace

// Rank-4 FakeQuantizes are element-wise passes; this is the plain loop for the other ranks, which stay in float.
void Compiler::fakeQuantize(size_t index) {
    const Node& node = graph.nodes[index];
    const Shape& shape = shapes[index];
    for (size_t i = 1; i < 5; ++i) {
        const TensorPtr& range = graph.nodes[node.inputs[i]].value;
        if (!range || !perChannel(range->shape, shape) || shape.size() < 2) return generic(index);
    }
    if (pointwise(index)) return;
    ValuePtr source = input(node, 0);
    source = floatOf(node.inputs[0]);
    if (int8) model.result.fallbacks.push_back(describe(node) + ": float: not a four-dimensional tensor");
    std::vector<FqChannel> channels = fqChannels(node, shape[1]);
    ValuePtr out = newValue(shape, dt::f32);
    values[index] = out;
    step(
        [source, out, channels](const Buffers& buffers) {
            const float* in = source->data<float>(buffers);
            const int64_t c = out->channels();
            const int64_t n = static_cast<int64_t>(out->count());
            // Rows are channel planes.
            const int64_t rowLength = n / std::max<int64_t>(1, out->shape[0] * c);
            const int64_t rows = n / std::max<int64_t>(1, rowLength);
            float* dst = out->data<float>(buffers);
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t i = 0; i < rowLength; ++i) {
                    const int64_t e = r * rowLength + i;
                    dst[e] = fakeQuantizeValue(channels[channels.size() == 1 ? 0 : size_t(r % c)], in[e]);
                }
        },
        {source, out}, node.name, "element-wise", "float loop");
}

// An element-wise step (its Eltwise, the operations with a constant after
// it, its FakeQuantize) or a rank-4 FakeQuantize no step took in, as one
// pass. False, before anything is made, for any other step, or when an
// operand is neither of the output's shape nor constant per channel.
bool Compiler::pointwise(size_t index) {
    const Node& node = graph.nodes[index];
    const Shape& shape = shapes[index];
    if (shape.size() != 4) return false;
    const int64_t channels = shape[1];
    auto p = std::make_shared<Pointwise>();
    p->block = blockLength(channels);
    auto operand = [&](int producer, Operand& o) {
        if (const TensorPtr& c = graph.nodes[producer].value) {
            if (!perChannel(c->shape, shape)) return false;
            o.perElement = spread([&](int64_t k) { return channelValue(*c, k); }, channels, p->block);
            return true;
        }
        if (!values[producer] || shapes[producer] != shape) return false;
        o.value = values[producer];
        if (o.value->type != dt::f32)
            o.perElement = spread([&](int64_t k) { return o.value->scaleOf(k); }, channels, p->block);
        return true;
    };
    auto quantizable = [&](const Node& fq) {
        for (size_t i = 1; i < 5; ++i) {
            const TensorPtr& range = graph.nodes[fq.inputs[i]].value;
            if (!range || !perChannel(range->shape, shape)) return false;
        }
        return true;
    };

    std::vector<int> chain = {static_cast<int>(index)};
    const Node* fq = nullptr;
    if (node.op == OpId::FakeQuantize) {
        if (!quantizable(node) || !operand(node.inputs[0], p->first)) return false;
        fq = &node;
    } else {
        const FusedNode& step = fusion.of(static_cast<int>(index));
        Operand second;
        if (step.kind != FusedKind::ElementWise || step.node != static_cast<int>(index) ||
            !operand(node.inputs[0], p->first) || !operand(node.inputs[1], second))
            return false;
        p->operations.emplace_back(binaryOf(node), std::move(second));
        for (int next : step.operations) {
            const Node& n = graph.nodes[size_t(next)];
            Operand constant;
            if (!operand(n.inputs[n.inputs[0] == chain.back() ? 1 : 0], constant)) return false;
            p->operations.emplace_back(binaryOf(n), std::move(constant));
            chain.push_back(next);
        }
        if (step.fakeQuantize >= 0) {
            fq = &graph.nodes[size_t(step.fakeQuantize)];
            if (!quantizable(*fq)) return false;
            chain.push_back(step.fakeQuantize);
        }
    }

    dt outType = dt::f32;
    std::vector<float> outScale;
    if (fq) {
        Grid grid = int8 ? gridOf(*fq) : Grid{};
        if (int8 && !grid.exact) model.result.fallbacks.push_back(describe(*fq) + ": float: " + grid.why);
        const std::vector<FqChannel> perChannel = grid.exact ? grid.channels : fqChannels(*fq, channels);
        auto field = [&](float FqChannel::*member) {
            return spread([&](int64_t k) { return perChannel[perChannel.size() == 1 ? 0 : size_t(k)].*member; },
                          channels, p->block);
        };
        p->fakeQuantize = true;
        p->low = field(&FqChannel::low);
        p->high = field(&FqChannel::high);
        p->inLow = field(&FqChannel::inLow);
        p->inScale = field(&FqChannel::inScale);
        p->outLow = field(&FqChannel::outLow);
        p->outStep = field(&FqChannel::outStep);
        p->outHigh = field(&FqChannel::outHigh);
        if (grid.exact) {
            p->zero = grid.zero;
            outType = grid.type;
            outScale = grid.step;
        }
    }
    p->out = newValue(shape, outType, outScale);
    for (int n : chain) values[size_t(n)] = p->out;
    std::vector<ValuePtr> uses = {p->out};
    if (p->first.value) uses.push_back(p->first.value);
    for (const auto& operation : p->operations)
        if (operation.second.value) uses.push_back(operation.second.value);
    step([p](const Buffers& buffers) { p->run(buffers); }, std::move(uses), graph.nodes[size_t(chain.back())].name,
         "element-wise", "loop");
    return true;
}

void Compiler::eltwise(size_t index) {
    if (!pointwise(index)) generic(index);
}

}  // namespace engine::onednn
