#include <cmath>

#include "inference/onednn/onednn_compiler.hpp"

namespace engine::onednn {

namespace {

// How far from a whole level zero may sit on a FakeQuantize grid and still be
// taken as on it: ranges stored in half precision move a level index near 128
// by up to 128 * 2^-11 = 1/16. The int8 path then shifts the grid by at most
// that much (1/16 of a step); anything further off stays in float.
constexpr float kZeroTolerance = 1.f / 16;

}  // namespace

std::vector<FqChannel> Compiler::fqChannels(const Node& fq, int64_t channels) const {
    std::vector<const Tensor*> ranges;
    for (size_t i = 1; i < 5; ++i) ranges.push_back(graph.nodes[fq.inputs[i]].value.get());
    return fakeQuantizeChannels(fq, ranges, channels);
}

// Whether the FakeQuantize's output is an exact int8 grid: 256 levels, equal
// input and output ranges, and zero on the grid as the lowest level (u8) or
// the 129th (s8).
Grid Compiler::gridOf(const Node& fq) const {
    Grid g;
    const Shape& shape = shapes[&fq - graph.nodes.data()];
    for (size_t i = 1; i < 5; ++i)
        if (!graph.nodes[fq.inputs[i]].value || !perChannel(graph.nodes[fq.inputs[i]].value->shape, shape)) {
            g.why = "ranges are neither per tensor nor per channel";
            return g;
        }
    if (integerAttribute(fq, "levels", 0) != 256) {
        g.why = "levels other than 256";
        return g;
    }
    g.channels = fqChannels(fq, shape.size() > 1 ? shape[1] : 1);
    int zero = 1;
    for (const FqChannel& ch : g.channels) {
        const float inHigh = ch.inLow + 255.f / ch.inScale;
        auto same = [](float a, float b) { return std::fabs(a - b) <= 1e-6f * std::max(std::fabs(a), std::fabs(b)); };
        if (!same(ch.inLow, ch.outLow) || !same(inHigh, ch.outHigh) || !(ch.outStep > 0.f)) {
            g.why = "input and output ranges differ";
            return g;
        }
        float k = ch.outLow / ch.outStep;
        int rounded = static_cast<int>(std::lround(k));
        if (std::fabs(k - static_cast<float>(rounded)) > kZeroTolerance || (rounded != 0 && rounded != -128) ||
            (zero != 1 && rounded != zero)) {
            g.why = "zero is not the lowest or the middle level";
            return g;
        }
        zero = rounded;
        g.step.push_back(ch.outStep);
    }
    g.exact = true;
    g.zero = zero;
    g.type = zero == 0 ? dt::u8 : dt::s8;
    return g;
}

// Int8 needs an int8 input (per channel only where each output reads one
// input channel) and weights on a symmetric per-output-channel grid: the
// weights as int8 with their scales, or why the convolution stays in float.
Compiler::Int8Weights Compiler::int8Weights(const Node& node, const Value& source, int64_t outChannels,
                                            bool depthwise) const {
    const Node& weightsNode = graph.nodes[node.inputs[1]];
    const Shape& w = weightsNode.value->shape;
    // The weights FakeQuantize, possibly behind reshapes (grouped weights are quantized flat, per output channel).
    const Node* weightsQuantizer = &weightsNode;
    while (weightsQuantizer->op == OpId::Reshape && !weightsQuantizer->inputs.empty() &&
           graph.nodes[weightsQuantizer->inputs[0]].value)
        weightsQuantizer = &graph.nodes[weightsQuantizer->inputs[0]];
    Int8Weights result;
    std::string& why = result.why;
    std::vector<float>& weightScale = result.scale;
    std::vector<int8_t>& quantized = result.values;
    weightScale.assign(static_cast<size_t>(outChannels), 1.f);
    if (!int8) {
        why = "float chosen";
    } else if (source.type == dt::f32) {
        why = "input is not quantised";
    } else if (source.scale.size() > 1 && !depthwise) {
        why = "input has per-channel ranges";
    } else if (weightsQuantizer->op != OpId::FakeQuantize) {
        why = "weights have no FakeQuantize";
    } else {
        const int64_t levels = fakeQuantizeLevels(*weightsQuantizer);
        const Tensor& low = *graph.nodes[weightsQuantizer->inputs[3]].value;
        const Tensor& high = *graph.nodes[weightsQuantizer->inputs[4]].value;
        const Shape& quantizedShape = weightsQuantizer->value->shape;
        size_t perOut = static_cast<size_t>(elementCount(w) / outChannels);
        // Per output channel: one range per leading index of the quantized weights, which hold OC rows.
        auto fits = [&](const Tensor& r) {
            if (r.values.size() == 1) return true;
            return r.values.size() == size_t(outChannels) && !quantizedShape.empty() &&
                   quantizedShape[0] == outChannels && !r.shape.empty() && r.shape[0] == outChannels;
        };
        bool rangesFit = fits(low) && fits(high);
        if (!rangesFit) why = "weight ranges are not per output channel";
        for (int64_t oc = 0; oc < outChannels && why.empty(); ++oc) {
            float lo = channelValue(low, oc), hi = channelValue(high, oc);
            float step = (hi - lo) / static_cast<float>(levels - 1);
            float k = lo / step;
            long zero = std::lround(k);
            if (!(step > 0.f) || std::fabs(k - float(zero)) > kZeroTolerance || zero > 0 || zero < -128 ||
                zero + levels - 1 > 127)
                why = "weight ranges are not symmetric around zero";
            weightScale[size_t(oc)] = step;
        }
        if (why.empty()) {
            quantized.resize(weightsNode.value->values.size());
            for (size_t e = 0; e < quantized.size() && why.empty(); ++e) {
                float step = weightScale[e / perOut];
                float q = weightsNode.value->values[e] / step;
                float r = std::nearbyint(q);
                if (std::fabs(q - r) > kZeroTolerance || r < -128.f || r > 127.f) why = "weights are off their grid";
                quantized[e] = static_cast<int8_t>(r);
            }
        }
    }
    return result;
}

// Where the kernels saturate: a convolution whose weights cannot reach the
// 16-bit limit with any u8 source (for every pair the kernel adds, two input
// channels next to each other of one output channel and tap, 255 x (|w1| +
// |w2|) <= 32767 when they share a sign) runs as it is; the others run their
// weights as two halves of at most 64 each (255 x 128 = 32640) and add the
// two integer sums. An s8 source is read as u8 (+128) with a zero point, which
// the kernel takes back exactly in 32 bits (an s8 source alone is inexact, in
// depthwise kernels too). Depthwise kernels widen a u8 source to 32 bits before
// they add: they need no split.
Compiler::Int8Route Compiler::int8Route(const Value& source, const std::vector<int8_t>& weights, int64_t outChannels,
                                        size_t taps, bool depthwise) const {
    Int8Route route;
    if (!pairsSaturate) return route;
    route.shift = source.type == dt::s8;
    if (depthwise) return route;
    const size_t perOut = weights.size() / static_cast<size_t>(outChannels);
    const size_t inputs = perOut / taps;
    for (size_t oc = 0; oc < static_cast<size_t>(outChannels) && !route.split; ++oc)
        for (size_t c = 0; c + 1 < inputs && !route.split; c += 2)
            for (size_t t = 0; t < taps; ++t) {
                const int a = weights[oc * perOut + c * taps + t];
                const int b = weights[oc * perOut + (c + 1) * taps + t];
                if ((a < 0) == (b < 0) && 255 * (std::abs(a) + std::abs(b)) > kPairLimit) {
                    route.split = true;
                    break;
                }
            }
    return route;
}

std::string Compiler::Int8Route::describe() const {
    std::string text;
    if (shift) text = "s8 source read as u8 with a zero point";
    if (split) text += std::string(text.empty() ? "" : ", ") + "weights run as two halves";
    return text;
}

}  // namespace engine::onednn
