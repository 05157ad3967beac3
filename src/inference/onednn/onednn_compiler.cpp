/*
 * Walks the fused graph and appends to the model the values and steps that compute it. The walk
 * makes the parameters' values first, then lowers each fused step through the kLowerings table,
 * and collects the outputs last. Lowerings find their inputs in values, indexed by node, so a
 * producer must be lowered before its consumers. Converted copies of int8 values are made at the
 * first request and shared after that. The loops hold ValuePtrs and look up the memory behind them
 * in the Buffers they are called with.
 */
#include "inference/onednn/onednn_compiler.hpp"

#include <cstring>

namespace engine::onednn {

ValuePtr Compiler::newValue(const Shape& shape, dt type, std::vector<float> scale) {
    auto v = std::make_shared<Value>();
    v->shape = shape;
    v->type = type;
    v->scale = std::move(scale);
    // A scalar gets a one-element descriptor, while v->shape stays empty.
    Shape dims = shape.empty() ? Shape{1} : shape;
    v->desc = dnnl::memory::desc(dimsOf(dims), type, plainTag(dims.size()));
    // The id is the value's position in valueList, so it must be taken before the push.
    v->id = static_cast<int>(model.valueList.size());
    model.valueList.push_back(v);
    return v;
}

void Compiler::primitive(const dnnl::primitive& p, const dnnl::memory::desc& scratchpad, Arguments args,
                         StepTime label) {
    Step step;
    step.primitive = p;
    // Constant operands such as weights have no value and stay out of uses; they carry their own
    // memory.
    for (const auto& argument : args)
        if (argument.second.value) step.uses.push_back(argument.second.value);
    if (scratchpad.get_size() > 0) {
        // Steps share one scratchpad, so the model keeps the largest size, not the sum: needs of
        // 4096 and 1024 bytes give 4096. The memory made here has no buffer behind it until a run
        // binds one.
        model.scratchpadBytes = std::max(model.scratchpadBytes, scratchpad.get_size());
        args[DNNL_ARG_SCRATCHPAD] = Argument{nullptr, dnnl::memory(scratchpad, model.engine, DNNL_MEMORY_NONE)};
    }
    step.arguments = std::move(args);
    step.label = std::move(label);
    model.steps.push_back(std::move(step));
}

void Compiler::step(std::function<void(const Buffers&)> loop, std::vector<ValuePtr> uses, const std::string& name,
                    const char* kind, const char* kernel) {
    Step step;
    step.loop = std::move(loop);
    step.uses = std::move(uses);
    step.label = StepTime{name, kind, kernel, 0.0};
    model.steps.push_back(std::move(step));
}

ValuePtr Compiler::input(const Node& node, size_t i) {
    int producer = node.inputs.at(i);
    // An empty slot means that no lowering has computed the node, as for a constant.
    if (!values[producer])
        fail(node, "input " + std::to_string(i) + " must be computed, not constant", NOT_IMPLEMENTED);
    return values[producer];
}

// Call this before adding the step that reads the result, because the conversion is appended to
// the model at the first request. values[node] must already be set: its type is read at once.
ValuePtr Compiler::floatOf(int node) {
    ValuePtr v = values[node];
    if (v->type == dt::f32) return v;
    if (floats[node]) return floats[node];
    ValuePtr f = newValue(v->shape, dt::f32);
    step(
        [v, f](const Buffers& buffers) {
            size_t n = v->count();
            int64_t channels = v->channels();
            float* out = f->data<float>(buffers);
            auto convert = [&](auto* in) {
                if (v->channelsLast()) {
#pragma omp parallel for if (worthThreads(n))
                    for (int64_t p = 0; p < static_cast<int64_t>(v->pixels()); ++p)
                        for (int64_t c = 0; c < channels; ++c) {
                            // With 3 channels, channel 1 of pixel 2 is element 7 and takes the
                            // scale of channel 1.
                            size_t e = static_cast<size_t>(p * channels + c);
                            out[e] = static_cast<float>(in[e]) * v->scaleOf(c);
                        }
                } else {
                    for (size_t e = 0; e < n; ++e) out[e] = static_cast<float>(in[e]) * v->scale[0];
                }
            };
            // f32 returned early above, so what is not u8 here is s8.
            if (v->type == dt::u8)
                convert(v->data<uint8_t>(buffers));
            else
                convert(v->data<int8_t>(buffers));
        },
        {v, f}, graph.nodes[size_t(node)].name, "layout", "int8 to float");
    // Per-channel scales on a plain tensor are never made: int8 values are rank 4.
    return floats[node] = f;
}

// An s8 value's levels moved up by 128 into u8, for convolutions that take the move back as a source zero point.
// Only convolutions read it: it does not stand for level times scale as the other values do.
ValuePtr Compiler::shiftedOf(int node) {
    if (shifted[node]) return shifted[node];
    ValuePtr v = values[node];
    // The scale goes along because the convolutions compute their output scales from this copy
    // once it has replaced the source.
    ValuePtr u = newValue(v->shape, dt::u8, v->scale);
    step(
        [v, u](const Buffers& buffers) {
            const size_t n = v->count();
            // The s8 bytes are read as unsigned so that the flip works on the raw bits: -128
            // becomes 0, -3 (0xFD) becomes 125 (0x7D) and 127 becomes 255.
            const uint8_t* in = v->data<uint8_t>(buffers);
            uint8_t* out = u->data<uint8_t>(buffers);
        // Two's complement: adding 128 to an s8 level flips its top bit.
#pragma omp parallel for if (worthThreads(n))
            for (int64_t e = 0; e < static_cast<int64_t>(n); ++e) out[e] = in[e] ^ 0x80;
        },
        {v, u}, graph.nodes[size_t(node)].name, "layout", "s8 to u8");
    return shifted[node] = u;
}

// Makes two values: the caller's tensor, marked external, and the copy in the engine's layout,
// which is the one other nodes find in values.
void Compiler::parameter(size_t index) {
    const Shape& shape = shapes[index];
    ValuePtr v = newValue(shape, dt::f32);
    values[index] = v;
    // The caller's planes, read where they are.
    ValuePtr given = newValue(shape, dt::f32);
    given->external = true;
    model.inputValues.push_back(given);
    step(
        [given, v](const Buffers& buffers) {
            const float* in = given->data<float>(buffers);
            float* out = v->data<float>(buffers);
            // Without a channels-last layout both sides have the same element order, so one copy
            // does.
            if (!v->channelsLast()) {
                std::memcpy(out, in, v->count() * sizeof(float));
                return;
            }
            const int64_t channels = v->channels();
            const size_t plane = static_cast<size_t>(v->shape[2] * v->shape[3]);
            for (int64_t b = 0; b < v->shape[0]; ++b) {
                // An image takes plane * channels floats in either layout, so the same offset
                // finds it in both.
                const float* src = in + static_cast<size_t>(b) * plane * channels;
                float* dst = out + static_cast<size_t>(b) * plane * channels;
                if (channels == 3) {
                    // A colour image: a loop the compiler interleaves with vector shuffles, too short to share out.
                    const float *red = src, *green = src + plane, *blue = src + 2 * plane;
                    for (size_t p = 0; p < plane; ++p) {
                        dst[3 * p] = red[p];
                        dst[3 * p + 1] = green[p];
                        dst[3 * p + 2] = blue[p];
                    }
                    continue;
                }
#pragma omp parallel for if (worthThreads(plane * size_t(channels)))
                // Channel c of pixel p moves from c * plane + p to p * channels + c. With 8
                // channels and 100 pixels, channel 2 of pixel 5 goes from 205 to 42.
                for (int64_t p = 0; p < static_cast<int64_t>(plane); ++p)
                    for (int64_t c = 0; c < channels; ++c)
                        dst[static_cast<size_t>(p * channels + c)] = src[static_cast<size_t>(c) * plane + p];
            }
        },
        {given, v}, graph.nodes[index].name, "layout", "to channels-last");
}

// Any other op: the engine's own evaluation on plain float copies. Slow, but
// these ops are rare and small in the networks we run.
void Compiler::generic(size_t index) {
    const Node& node = graph.nodes[index];
    // For each input exactly one of sources[i] and constants[i] gets set; the probe and the loop
    // below tell the two kinds apart by that.
    std::vector<ValuePtr> sources(node.inputs.size());
    std::vector<TensorPtr> constants(node.inputs.size());
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        int producer = node.inputs[i];
        if (graph.nodes[producer].value)
            constants[i] = graph.nodes[producer].value;
        else
            sources[i] = values.at(producer) ? values[producer]
                                             : (fail(node, "input is not computed", NOT_IMPLEMENTED), nullptr);
    }
    // Check once, at load time, that the op is evaluated at all.
    {
        std::vector<TensorPtr> probe(node.inputs.size());
        for (size_t i = 0; i < probe.size(); ++i) {
            if (constants[i]) {
                probe[i] = constants[i];
                continue;
            }
            auto t = std::make_shared<Tensor>();
            t->shape = shapes[node.inputs[i]];
            // Zeros will do, since only the support for the op and the shape of its result are
            // checked.
            t->values.assign(size_t(elementCount(t->shape)), 0.f);
            probe[i] = t;
        }
        TensorPtr result = foldConstant(node, probe);
        if (!result) fail(node, "unsupported operation", NOT_IMPLEMENTED);
        // The run copies the result into a buffer sized from shapes[index], so the two shapes must
        // agree.
        if (result->shape != shapes[index]) fail(node, "computes " + shapeText(result->shape), UNEXPECTED);
    }
    ValuePtr out = newValue(shapes[index], dt::f32);
    values[index] = out;
    std::vector<ValuePtr> uses = {out};
    for (const ValuePtr& source : sources)
        if (source) uses.push_back(source);
    // The node is captured by value, so the step keeps its own copy of the attributes and does not
    // refer back to the graph.
    step(
        [node, sources, constants, out](const Buffers& buffers) {
            std::vector<TensorPtr> inputs(sources.size());
            for (size_t i = 0; i < sources.size(); ++i) {
                if (constants[i]) {
                    inputs[i] = constants[i];
                    continue;
                }
                auto t = std::make_shared<Tensor>();
                t->shape = sources[i]->shape;
                t->values.resize(sources[i]->count());
                // Brings an int8 or channels-last source to plain float order, the form
                // foldConstant is given its inputs in.
                readPlain(*sources[i], buffers, t->values.data());
                inputs[i] = t;
            }
            TensorPtr result = foldConstant(node, inputs);
            float* dst = out->data<float>(buffers);
            if (!out->channelsLast()) {
                std::copy(result->values.begin(), result->values.end(), dst);
                return;
            }
            const int64_t c = out->channels();
            const size_t plane = static_cast<size_t>(out->shape[2] * out->shape[3]);
            // The result is in plain order and has to be interleaved. For shape [1, 2, 2, 2], the
            // first pixel of channel 1 is element 4 of the result and element 1 of dst.
            for (int64_t b = 0; b < out->shape[0]; ++b)
                for (int64_t k = 0; k < c; ++k)
                    for (size_t p = 0; p < plane; ++p)
                        dst[(size_t(b) * plane + p) * size_t(c) + size_t(k)] =
                            result->values[(size_t(b) * size_t(c) + size_t(k)) * plane + p];
        },
        std::move(uses), node.name, "other", "reference");
}

// How each computed op kind of the op table runs: as a primitive, as an
// element-wise pass, or through the op's fold rule (generic).
const std::map<OpId, Compiler::Lowering> Compiler::kLowerings = {
    {OpId::Convert, &Compiler::generic},
    {OpId::FakeQuantize, &Compiler::fakeQuantize},
    {OpId::Convolution, &Compiler::convolution},
    {OpId::GroupConvolution, &Compiler::convolution},
    {OpId::Pooling, &Compiler::pooling},
    {OpId::Eltwise, &Compiler::eltwise},
    {OpId::ReLU, &Compiler::generic},
    {OpId::Elu, &Compiler::generic},
    {OpId::Clamp, &Compiler::generic},
    {OpId::Power, &Compiler::generic},
    {OpId::Concat, &Compiler::concatenation},
    {OpId::Reshape, &Compiler::generic},
};

void Compiler::lower(int index) {
    const Node& node = graph.nodes[size_t(index)];
    const size_t rank = shapes[size_t(index)].size();
    // Checked ahead of the table, so a computed scalar is refused whatever its op.
    if (rank < 1 || rank > 5)
        fail(node, "computed tensors must have rank 1 to 5, not " + shapeText(shapes[size_t(index)]), NOT_IMPLEMENTED);
    auto lowering = kLowerings.find(node.op);
    if (lowering == kLowerings.end()) fail(node, "unsupported operation", NOT_IMPLEMENTED);
    (this->*lowering->second)(size_t(index));
}

void Compiler::run() {
    // In the order of Graph::parameters, which is the order of the inputs a run is given.
    for (int p : graph.parameters) parameter(static_cast<size_t>(p));
    for (const FusedNode& step : fusion.nodes) {
        lower(step.node);
        // A lowering such as convolution() fills values for the members up to the last one it
        // computed, so only those after it are lowered here. Member order matters: each reads the
        // value of the one before.
        for (int member : step.members())
            if (!values[size_t(member)]) lower(member);
    }
    for (const auto& output : graph.outputs) {
        // Constants never get a value, so a graph whose output is a constant stops here.
        if (!values[output.second]) fail(graph.nodes[output.second], "an output must be computed", NOT_IMPLEMENTED);
        model.outputValues.push_back(values[output.second]);
    }
}

}  // namespace engine::onednn
