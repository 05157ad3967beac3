#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "inference/onednn/onednn_compiler.hpp"

namespace engine::onednn {

const Node* Compiler::activationOf(const FusedNode& chain) const {
    return chain.activation >= 0 ? &graph.nodes[size_t(chain.activation)] : nullptr;
}

// The FakeQuantize at the end of the step, taken into the primitive: an int8
// convolution writes its grid directly; a float one rounds to its levels
// itself (unless that is an int8 grid for the convolutions after it), as
// post-ops: to levels, clip, round, back to values, per channel.
Compiler::OutputQuantizer Compiler::outputQuantizer(size_t index, const FusedNode& chain, bool integer) {
    OutputQuantizer q;
    if (chain.fakeQuantize < 0) return q;
    const Node& fq = graph.nodes[size_t(chain.fakeQuantize)];
    if (integer) {
        q.grid = gridOf(fq);
        return q;
    }
    const Node* activation = activationOf(chain);
    if (activation && activation->op == OpId::Clamp) return q;
    bool fits = true;
    for (size_t i = 1; i < 5; ++i) {
        const TensorPtr& range = graph.nodes[fq.inputs[i]].value;
        fits = fits && range && perChannel(range->shape, shapes[index]);
    }
    Grid fqGrid = int8 && fits ? gridOf(fq) : Grid{};
    if (!fits || fqGrid.exact) return q;
    std::vector<FqChannel> ranges = fqChannels(fq, shapes[index][1]);
    if (!std::all_of(ranges.begin(), ranges.end(), [](const FqChannel& r) {
            return r.inScale > 0.f && std::isfinite(r.inScale * r.inLow) && std::isfinite(r.outStep);
        }))
        return q;
    q.levels = std::move(ranges);
    q.lastLevel = static_cast<float>(fakeQuantizeLevels(fq) - 1);
    if (int8) model.result.fallbacks.push_back(describe(fq) + ": float: " + fqGrid.why);
    return q;
}

void Compiler::appendSums(ConvAttributes& result, dnnl::post_ops& post, const std::vector<SumStep>& sums,
                          int64_t outChannels) {
    for (const SumStep& sum : sums) {
        Argument operand;
        if (sum.tensor) {
            operand.value = sum.tensor;
            post.append_binary(sum.algorithm, sum.tensor->desc);
        } else {
            const dnnl::memory::desc md({1, outChannels, 1, 1}, dt::f32, tag::abcd);
            operand.shared = dnnl::memory(md, model.engine);
            std::copy(sum.perChannel.begin(), sum.perChannel.end(),
                      static_cast<float*>(operand.shared.get_data_handle()));
            post.append_binary(sum.algorithm, md);
        }
        result.operands[DNNL_ARG_ATTR_MULTIPLE_POST_OP(post.len() - 1) | DNNL_ARG_SRC_1] = operand;
    }
}

// The output scales (int8: input scale x weight scale, over the grid's step
// when the activation lets it move through), the activation, and the rounding
// to the levels after it, as post-ops with the operands they read.
// With sums to add (the first half of split weights, the parts of a Concat),
// these come first, then the bias and the scales as post-ops, the order the
// plain kernel uses (bias, then scales).
Compiler::ConvAttributes Compiler::convolutionAttributes(const Node* activation, const OutputQuantizer& q,
                                                         const std::vector<float>& base, bool integer,
                                                         int64_t outChannels, const std::vector<SumStep>& sums,
                                                         const std::vector<float>& bias) {
    ConvAttributes result;
    dnnl::post_ops post;
    std::vector<float> outputScale = base;
    std::vector<float> afterActivation;  // per-channel 1/step applied after a non-homogeneous activation
    float activationScale = 1.f;
    const bool homogeneous =
        !activation || (activation->op == OpId::ReLU && numberAttribute(*activation, "negative_slope", 0.0) >= 0.0);
    if (q.grid.exact) {
        if (homogeneous) {
            for (int64_t oc = 0; oc < outChannels; ++oc)
                outputScale[size_t(oc)] /= q.grid.step[q.grid.step.size() == 1 ? 0 : size_t(oc)];
        } else if (q.grid.step.size() == 1) {
            activationScale = 1.f / q.grid.step[0];
        } else {
            for (float s : q.grid.step) afterActivation.push_back(1.f / s);
        }
    }
    // A binary post-op reading one value per output channel.
    auto channelOperand = [&](dnnl::algorithm algorithm, const std::function<float(int64_t)>& valueOf) {
        dnnl::memory::desc md({1, outChannels, 1, 1}, dt::f32, tag::abcd);
        post.append_binary(algorithm, md);
        dnnl::memory operand(md, model.engine);
        float* v = static_cast<float*>(operand.get_data_handle());
        for (int64_t oc = 0; oc < outChannels; ++oc) v[oc] = valueOf(oc);
        result.operands[DNNL_ARG_ATTR_MULTIPLE_POST_OP(post.len() - 1) | DNNL_ARG_SRC_1] = Argument{nullptr, operand};
    };
    if (!sums.empty()) {
        appendSums(result, post, sums, outChannels);
        channelOperand(dnnl::algorithm::binary_add, [&](int64_t oc) { return bias[size_t(oc)]; });
        channelOperand(dnnl::algorithm::binary_mul, [&](int64_t oc) { return outputScale[size_t(oc)]; });
    }
    if (activation) {
        const OpId t = activation->op;
        if (t == OpId::ReLU)
            post.append_eltwise(activationScale, dnnl::algorithm::eltwise_relu,
                                float(numberAttribute(*activation, "negative_slope", 0.0)), 0.f);
        else if (t == OpId::Elu)
            post.append_eltwise(activationScale, dnnl::algorithm::eltwise_elu,
                                float(numberAttribute(*activation, "alpha", 1.0)), 0.f);
        else
            post.append_eltwise(activationScale, dnnl::algorithm::eltwise_clip,
                                float(numberAttribute(*activation, "min", 0.0)),
                                float(numberAttribute(*activation, "max", 0.0)));
    }
    if (!afterActivation.empty())
        channelOperand(dnnl::algorithm::binary_mul, [&](int64_t oc) { return afterActivation[size_t(oc)]; });
    // oneDNN 2.6's brgconv kernels give every eltwise post-op of one algorithm the parameters of the first, so
    // the scaling is done by binary post-ops and each eltwise algorithm appears once.
    if (!q.levels.empty()) {
        auto level = [&q](float (*valueOf)(const FqChannel&)) {
            return [&q, valueOf](int64_t oc) { return valueOf(q.levels[q.levels.size() == 1 ? 0 : size_t(oc)]); };
        };
        channelOperand(dnnl::algorithm::binary_mul, level([](const FqChannel& r) { return r.inScale; }));
        channelOperand(dnnl::algorithm::binary_add, level([](const FqChannel& r) { return -r.inLow * r.inScale; }));
        post.append_eltwise(1.f, dnnl::algorithm::eltwise_clip, 0.f, q.lastLevel);
        post.append_eltwise(1.f, dnnl::algorithm::eltwise_round, 0.f, 0.f);
        channelOperand(dnnl::algorithm::binary_mul, level([](const FqChannel& r) { return r.outStep; }));
        channelOperand(dnnl::algorithm::binary_add, level([](const FqChannel& r) { return r.outLow; }));
    }
    result.attr.set_post_ops(post);
    if (integer && sums.empty()) {
        bool single = std::all_of(outputScale.begin(), outputScale.end(), [&](float s) { return s == outputScale[0]; });
        result.attr.set_output_scales(single ? 0 : 2, single ? std::vector<float>{outputScale[0]} : outputScale);
    }
    return result;
}

void Compiler::convolution(size_t index) {
    const Node& node = graph.nodes[index];
    const Node& weightsNode = graph.nodes[node.inputs.at(1)];
    if (!weightsNode.value) fail(node, "weights must be constant", NOT_IMPLEMENTED);
    const Shape& in = shapes[node.inputs[0]];
    const Shape& w = weightsNode.value->shape;
    const bool grouped = node.op == OpId::GroupConvolution;
    const int64_t group = grouped ? w[0] : integerAttribute(node, "group", 1);
    const int64_t outChannels = shapes[index][1];
    const bool depthwise = group == in[1] && group == outChannels;

    // The step it computes, then int8 or float and why.
    const FusedNode& chain = fusion.of(static_cast<int>(index));
    ValuePtr source = input(node, 0);
    // A Concat of int8 tensors, each on a grid of its own: one int8 convolution per part, the parts added.
    const std::vector<int>* parts = nullptr;
    if (int8 && source->type == dt::f32 && group == 1 && concatParts.count(node.inputs[0])) {
        parts = &concatParts.at(node.inputs[0]);
        for (int part : *parts)
            if (values[part]->scale.size() != 1) parts = nullptr;
    }
    const Int8Weights chosen = int8Weights(node, parts ? *values[parts->front()] : *source, outChannels, depthwise);
    const bool integer = chosen.why.empty();
    Int8Route route;
    if (!integer) {
        source = floatOf(node.inputs[0]);
        ++model.result.floatConvolutions;
        if (int8) model.result.fallbacks.push_back(describe(node) + ": float: " + chosen.why);
    } else {
        ++model.result.int8Convolutions;
        if (!parts) {
            route =
                int8Route(*source, chosen.values, outChannels, size_t(w[w.size() - 1] * w[w.size() - 2]), depthwise);
            if (route.shift) source = shiftedOf(node.inputs[0]);
            if (route.shift || route.split)
                model.result.routes.push_back(describe(node) + ": int8: " + route.describe());
        }
    }
    const OutputQuantizer quantizer = outputQuantizer(index, chain, integer);
    // The last node the primitive computes; a FakeQuantize it leaves runs as a step of its own.
    const int end = quantizer.taken() ? chain.fakeQuantize : chain.beforeQuantizer();

    // Post-ops and scales, then the primitive.
    std::vector<float> base(static_cast<size_t>(outChannels), 1.f);
    if (integer && !parts)
        for (int64_t oc = 0; oc < outChannels; ++oc)
            base[size_t(oc)] = source->scaleOf(source->scale.size() > 1 ? oc : 0) * chosen.scale[size_t(oc)];
    std::vector<float> biasValues(static_cast<size_t>(outChannels), 0.f);
    if (chain.bias) {
        if (!perChannel(chain.bias->shape, shapes[index]))
            fail(node, "bias " + shapeText(chain.bias->shape) + " is not per channel", NOT_IMPLEMENTED);
        // oneDNN 2.x adds the bias before the output scale.
        for (int64_t oc = 0; oc < outChannels; ++oc)
            biasValues[size_t(oc)] = channelValue(*chain.bias, oc) / base[size_t(oc)];
    }
    const dt outType = quantizer.grid.exact ? quantizer.grid.type : dt::f32;
    ValuePtr out = newValue(shapes[index], outType, quantizer.grid.exact ? quantizer.grid.step : std::vector<float>{});
    auto zeroPoint = [&route](ConvAttributes& a) {
        if (route.shift) a.attr.set_zero_points(DNNL_ARG_SRC, 0, {kSourceShift});
    };
    if (parts && integer) {
        concatConvolution(index, *parts, chosen, chain, quantizer, out);
    } else if (route.split) {
        // The first half writes its integer sums as float (exact below 2^24, as the plain kernel converts its
        // own); the second adds its sums to them, then the bias, the scales and the rest.
        std::vector<int8_t> first(chosen.values.size()), second(chosen.values.size());
        for (size_t e = 0; e < first.size(); ++e) {
            first[e] = static_cast<int8_t>(chosen.values[e] / 2);
            second[e] = static_cast<int8_t>(chosen.values[e] - first[e]);
        }
        const std::vector<float> noBias(static_cast<size_t>(outChannels), 0.f);
        ValuePtr partial = newValue(shapes[index], dt::f32);
        ConvAttributes sums;
        zeroPoint(sums);
        convolutionPrimitive(index, source, first.data(), noBias, sums, partial, node.name + " (first half)");
        ConvAttributes attributes = convolutionAttributes(activationOf(chain), quantizer, base, integer, outChannels,
                                                          {{dnnl::algorithm::binary_add, partial, {}}}, biasValues);
        zeroPoint(attributes);
        convolutionPrimitive(index, source, second.data(), noBias, attributes, out, node.name);
    } else {
        ConvAttributes attributes =
            convolutionAttributes(activationOf(chain), quantizer, base, integer, outChannels, {}, {});
        zeroPoint(attributes);
        convolutionPrimitive(index, source, integer ? chosen.values.data() : nullptr, biasValues, attributes, out,
                             node.name);
    }
    // The step's inner values are not visible to anyone else; only its end is.
    for (int n : chain.members()) {
        values[size_t(n)] = out;
        if (n == end) break;
    }
}

// A convolution over a Concat of int8 tensors with grids of their own: per
// part, its input channels' weights as an int8 convolution (by the route the
// part needs), its integer sum times its scales added to the parts before it;
// the last adds the bias and runs the rest of the chain. Every step is the
// same float operation in the same order on every instruction set.
void Compiler::concatConvolution(size_t index, const std::vector<int>& parts, const Int8Weights& chosen,
                                 const FusedNode& chain, const OutputQuantizer& quantizer, const ValuePtr& out) {
    const Node& node = graph.nodes[index];
    const Shape& w = graph.nodes[node.inputs[1]].value->shape;
    const int64_t outChannels = shapes[index][1];
    const size_t taps = static_cast<size_t>(w[2] * w[3]);
    const size_t perOut = chosen.values.size() / static_cast<size_t>(outChannels);
    const std::vector<float> noBias(static_cast<size_t>(outChannels), 0.f), ones(noBias.size(), 1.f);
    std::vector<float> bias(noBias.size(), 0.f);
    if (chain.bias)
        for (int64_t oc = 0; oc < outChannels; ++oc) bias[size_t(oc)] = channelValue(*chain.bias, oc);
    std::string routes;
    ValuePtr running;  // the parts so far, scaled
    size_t first = 0;  // the part's first input channel
    for (size_t k = 0; k < parts.size(); ++k) {
        ValuePtr source = values[parts[k]];
        const size_t channels = static_cast<size_t>(source->channels());
        std::vector<int8_t> weights(static_cast<size_t>(outChannels) * channels * taps);
        for (size_t oc = 0; oc < size_t(outChannels); ++oc)
            std::copy_n(chosen.values.begin() + long(oc * perOut + first * taps), channels * taps,
                        weights.begin() + long(oc * channels * taps));
        first += channels;
        const Int8Route route = int8Route(*source, weights, outChannels, taps, false);
        if (route.shift) source = shiftedOf(parts[k]);
        if (route.shift || route.split) routes += "; input " + std::to_string(k + 1) + ": " + route.describe();
        const std::string name = node.name + " (input " + std::to_string(k + 1) + ")";
        std::vector<SumStep> sums;
        if (route.split) {
            std::vector<int8_t> half(weights.size());
            for (size_t e = 0; e < half.size(); ++e) {
                half[e] = static_cast<int8_t>(weights[e] / 2);
                weights[e] = static_cast<int8_t>(weights[e] - half[e]);
            }
            ValuePtr halfSums = newValue(shapes[index], dt::f32);
            ConvAttributes plain;
            if (route.shift) plain.attr.set_zero_points(DNNL_ARG_SRC, 0, {kSourceShift});
            convolutionPrimitive(index, source, half.data(), noBias, plain, halfSums, name + " (first half)");
            sums.push_back({dnnl::algorithm::binary_add, halfSums, {}});
        }
        std::vector<float> scale(static_cast<size_t>(outChannels));
        for (size_t oc = 0; oc < scale.size(); ++oc) scale[oc] = source->scale[0] * chosen.scale[oc];
        sums.push_back({dnnl::algorithm::binary_mul, nullptr, scale});
        if (running) sums.push_back({dnnl::algorithm::binary_add, running, {}});
        ConvAttributes attributes;
        ValuePtr dst = out;
        if (k + 1 < parts.size()) {
            dnnl::post_ops post;
            appendSums(attributes, post, sums, outChannels);
            attributes.attr.set_post_ops(post);
            dst = running = newValue(shapes[index], dt::f32);
        } else {
            attributes = convolutionAttributes(activationOf(chain), quantizer, ones, true, outChannels, sums, bias);
        }
        if (route.shift) attributes.attr.set_zero_points(DNNL_ARG_SRC, 0, {kSourceShift});
        convolutionPrimitive(index, source, weights.data(), noBias, attributes, dst,
                             k + 1 < parts.size() ? name : node.name);
    }
    model.result.routes.push_back(describe(node) + ": int8: one convolution per Concat input (" +
                                  std::to_string(parts.size()) + "), added" + routes);
}

// The primitive itself, with its weights (int8Weights when int8, else the
// node's floats) and bias laid out once, here.
void Compiler::convolutionPrimitive(size_t index, const ValuePtr& source, const int8_t* int8Weights,
                                    const std::vector<float>& biasValues, const ConvAttributes& attributes,
                                    const ValuePtr& out, const std::string& name) {
    const Node& node = graph.nodes[index];
    const Tensor& weightValues = *graph.nodes[node.inputs[1]].value;
    const Shape& in = source->shape;  // the node's input, or one part of it (concatConvolution)
    const bool grouped = node.op == OpId::GroupConvolution;
    Shape w = weightValues.shape;
    const int64_t group = grouped ? w[0] : integerAttribute(node, "group", 1);
    if (!grouped && group == 1) w[1] = in[1];  // a part's input channels
    const WindowGeometry g = convolutionGeometry(node, in, w);
    const int64_t outChannels = shapes[index][1];
    const dt weightType = int8Weights ? dt::s8 : dt::f32;
    // Weights [OC, IC/G, kh, kw] with a group attribute have the memory order of [G, OC/G, IC/G, kh, kw].
    dnnl::memory::dims weightDims = grouped     ? dnnl::memory::dims{w[0], w[1], w[2], w[3], w[4]}
                                    : group > 1 ? dnnl::memory::dims{group, w[0] / group, w[1], w[2], w[3]}
                                                : dnnl::memory::dims{w[0], in[1], w[2], w[3]};
    size_t weightCount = 1;
    for (dnnl::memory::dim d : weightDims) weightCount *= static_cast<size_t>(d);
    dnnl::memory::desc srcMd(dimsOf(in), source->type, tag::acdb);
    dnnl::memory::desc weightsMd(weightDims, weightType, tag::any);
    dnnl::memory::desc biasMd({outChannels}, dt::f32, tag::a);
    dnnl::memory::desc dstMd(dimsOf(shapes[index]), out->type, tag::acdb);
    dnnl::memory::dims strides = {g.stride[0], g.stride[1]};
    dnnl::memory::dims dilations = {g.dilation[0] - 1, g.dilation[1] - 1};
    dnnl::memory::dims padL = {g.padBegin[0], g.padBegin[1]}, padR = {g.padEnd[0], g.padEnd[1]};
    dnnl::convolution_forward::primitive_desc pd;
    try {
        dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                          srcMd, weightsMd, biasMd, dstMd, strides, dilations, padL, padR);
        dnnl::primitive_attr attr = attributes.attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);  // each run brings its own
        pd = dnnl::convolution_forward::primitive_desc(d, attr, model.engine);
    } catch (const dnnl::error& e) {
        if (e.status == dnnl_out_of_memory) throw std::bad_alloc();
        fail(node, std::string("oneDNN refused the convolution: ") + e.what(), GENERAL_ERROR);
    }

    tag userTag = weightDims.size() == 5 ? tag::goihw : tag::oihw;
    dnnl::memory userWeights(dnnl::memory::desc(weightDims, weightType, userTag), model.engine);
    if (int8Weights)
        std::memcpy(userWeights.get_data_handle(), int8Weights, weightCount);
    else
        std::memcpy(userWeights.get_data_handle(), weightValues.values.data(), weightCount * sizeof(float));
    dnnl::memory weights(pd.weights_desc(), model.engine);
    dnnl::reorder(userWeights, weights).execute(stream, userWeights, weights);
    stream.wait();
    dnnl::memory biasMemory(biasMd, model.engine);
    std::copy(biasValues.begin(), biasValues.end(), static_cast<float*>(biasMemory.get_data_handle()));

    Arguments args = attributes.operands;
    args[DNNL_ARG_SRC] = Argument{source, {}};
    args[DNNL_ARG_WEIGHTS] = Argument{nullptr, weights};
    args[DNNL_ARG_BIAS] = Argument{nullptr, biasMemory};
    args[DNNL_ARG_DST] = Argument{out, {}};
    primitive(dnnl::convolution_forward(pd), pd.scratchpad_desc(), std::move(args),
              StepTime{name, "convolution", pd.impl_info_str(), 0.0});
}

}  // namespace engine::onednn
