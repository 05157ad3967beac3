/*
 * Lowers a pooling node to a oneDNN primitive over channels-last float tensors. Where the output
 * size was rounded up, the primitive gets more end padding than the node asks for; an average that
 * counts padding is then corrected by a loop step, which must run after the primitive because it
 * scales the output in place.
 */
#include <algorithm>

#include "inference/onednn/onednn_compiler.hpp"

namespace engine::onednn {

void Compiler::pooling(size_t index) {
    const Node& node = graph.nodes[index];
    const Shape& in = shapes[node.inputs[0]];
    WindowGeometry g = poolingGeometry(node, in);
    std::string method = attribute(node, "method", "max");
    if (method != "max" && method != "avg") fail(node, "unknown pooling method \"" + method + "\"", PARAMETER_MISMATCH);
    std::string exclude = attribute(node, "exclude-pad", "false");
    bool excludePad = exclude == "true" || exclude == "True" || exclude == "1";
    ValuePtr source = floatOf(node.inputs[0]);
    ValuePtr out = newValue(shapes[index], dt::f32);
    values[index] = out;
    dnnl::memory::dims padR(2);
    // The end padding that makes the last window fit. Input 6, kernel 3, stride 2 and no padding,
    // rounded up to 3 outputs, needs (3 - 1) * 2 + 3 - 6 = 1. Rounded down to 2 outputs it gives
    // -1, and the max keeps the node's own padding.
    for (int i = 0; i < 2; ++i)
        padR[size_t(i)] = std::max(g.padEnd[i], (g.out[i] - 1) * g.stride[i] + g.kernel[i] - in[2 + i] - g.padBegin[i]);
    dnnl::algorithm alg = method == "max" ? dnnl::algorithm::pooling_max
                          : excludePad    ? dnnl::algorithm::pooling_avg_exclude_padding
                                          : dnnl::algorithm::pooling_avg_include_padding;
    dnnl::pooling_forward::desc d(
        dnnl::prop_kind::forward_inference, alg, dnnl::memory::desc(dimsOf(in), dt::f32, tag::acdb),
        dnnl::memory::desc(dimsOf(shapes[index]), dt::f32, tag::acdb), {g.stride[0], g.stride[1]},
        {g.kernel[0], g.kernel[1]}, {g.padBegin[0], g.padBegin[1]}, padR);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::pooling_forward::primitive_desc pd(d, attr, model.engine);
    primitive(dnnl::pooling_forward(pd), pd.scratchpad_desc(),
              {{DNNL_ARG_SRC, Argument{source, {}}}, {DNNL_ARG_DST, Argument{out, {}}}},
              StepTime{node.name, "pooling", pd.impl_info_str(), 0.0});
    // Max pooling ignores padding and exclude-pad divides by real cells only, so neither depends
    // on the extra padding.
    if (alg == dnnl::algorithm::pooling_avg_include_padding && (padR[0] > g.padEnd[0] || padR[1] > g.padEnd[1]))
        rescaleBeyondPadding(g, in, out, node.name);
}

// A window that rounding up left hanging past the end padding averages over
// the cells inside the padded input only; oneDNN divides by the whole window,
// so those outputs are scaled by whole / counted.
void Compiler::rescaleBeyondPadding(const WindowGeometry& g, const Shape& in, const ValuePtr& out,
                                    const std::string& name) {
    std::vector<float> factor(static_cast<size_t>(g.out[0] * g.out[1]));
    // Cells of window o along axis i that lie within the padded input. In the case of input 6
    // above, window 2 starts at 4 and counts min(7, 6) - 4 = 2 of its 3 cells; with both axes
    // alike, the corner's factor is 9 / 4 = 2.25.
    auto inside = [&](int i, int64_t o) {
        const int64_t start = o * g.stride[i] - g.padBegin[i];
        return std::min(start + g.kernel[i], in[2 + size_t(i)] + g.padEnd[i]) - start;
    };
    for (int64_t y = 0; y < g.out[0]; ++y)
        for (int64_t x = 0; x < g.out[1]; ++x)
            factor[size_t(y * g.out[1] + x)] =
                static_cast<float>(g.kernel[0] * g.kernel[1]) / static_cast<float>(inside(0, y) * inside(1, x));
    step(
        [factor, out](const Buffers& buffers) {
            const int64_t c = out->channels();
            const size_t pixels = out->pixels();
            float* dst = out->data<float>(buffers);
            // Pixels run through the whole batch while factor covers one image, hence the modulo.
            for (size_t p = 0; p < pixels; ++p)
                for (int64_t k = 0; k < c; ++k) dst[p * size_t(c) + size_t(k)] *= factor[p % factor.size()];
        },
        {out}, name, "pooling", "rescale");
}

}  // namespace engine::onednn
