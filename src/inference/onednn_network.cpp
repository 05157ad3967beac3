// The oneDNN backend: convolutions (and pooling) as oneDNN primitives with
// their bias, activation and the FakeQuantize after them fused in; the glue
// between them (FakeQuantize on its own, element-wise operations, Concat) as
// loops over the same channels-last buffers; anything else through the
// engine's own evaluation of the op. With int8 on, a convolution whose input
// comes from an activation FakeQuantize and whose weights come from a weights
// FakeQuantize runs as integer convolution with scales taken exactly from
// those ranges; one that cannot be represented exactly stays in float and the
// report says why. Without VNNI, oneDNN's int8 kernels add pairs of u8 x s8
// products in 16 bits with saturation, and read an s8 source with its weights
// halved: there each int8 convolution takes a route that keeps its sums exact
// (see int8Route), so that every instruction set gives the same answers.
// The compiled model (primitives, weights, steps) is shared by its runs;
// each run holds only its tensors, in one block laid out by their
// lifetimes, and a scratchpad of its own (oneDNN's user mode), so runs on
// different threads never meet. oneDNN's 2.x API stays inside this file.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "inference/backend.hpp"
#include "inference/fake_quantize.hpp"
#include "inference/graph_fusion.hpp"
#include "inference/graph_shapes.hpp"

namespace engine {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Runs body with the library's errors as the engine's: memory the library
// could not get is memory the program could not get, reported as such.
template <typename Body>
auto translatingOneDnnErrors(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const dnnl::error& e) {
        if (e.status == dnnl_out_of_memory) throw std::bad_alloc();
        throw EngineError(GENERAL_ERROR, std::string("oneDNN: ") + e.what());
    }
}

// Where one run keeps its tensors: the address of each Value, by its id.
using Buffers = std::vector<void*>;

// A computed tensor, as the compiled network describes it; each run holds
// its elements (Buffers). Rank-4 tensors are channels-last (what oneDNN
// picks for these convolutions, and cheap to walk per channel); others are
// plain. Int8 elements stand for q * scale[c] (one scale, or one per channel).
struct Value {
    Shape shape;
    dt type = dt::f32;
    std::vector<float> scale;
    dnnl::memory::desc desc;
    int id = -1;            // index into a run's Buffers
    bool external = false;  // the caller's memory (a network input), not the run's

    int64_t channels() const { return shape.size() > 1 ? shape[1] : 1; }
    bool channelsLast() const { return shape.size() == 4; }
    size_t count() const { return static_cast<size_t>(elementCount(shape)); }
    // Elements per channel step in memory and the number of channel groups.
    size_t pixels() const { return channelsLast() ? count() / static_cast<size_t>(channels()) : 0; }
    float scaleOf(int64_t c) const { return scale.size() == 1 ? scale[0] : scale[static_cast<size_t>(c)]; }
    template <typename T>
    T* data(const Buffers& buffers) const {
        return static_cast<T*>(buffers[static_cast<size_t>(id)]);
    }
};
using ValuePtr = std::shared_ptr<Value>;

dnnl::memory::dims dimsOf(const Shape& shape) { return dnnl::memory::dims(shape.begin(), shape.end()); }

tag plainTag(size_t rank) {
    switch (rank) {
        case 1: return tag::a;
        case 2: return tag::ab;
        case 3: return tag::abc;
        case 4: return tag::acdb;  // channels-last
        case 5: return tag::abcde;
        default: return tag::abcdef;
    }
}

// How far from a whole level zero may sit on a FakeQuantize grid and still be
// taken as on it: ranges stored in half precision move a level index near 128
// by up to 128 * 2^-11 = 1/16. The int8 path then shifts the grid by at most
// that much (1/16 of a step); anything further off stays in float.
constexpr float kZeroTolerance = 1.f / 16;

float channelValue(const Tensor& t, int64_t c) { return t.values[t.values.size() == 1 ? 0 : static_cast<size_t>(c)]; }

// The instruction set oneDNN's kernels use (the machine's, or the cap in
// ONEDNN_MAX_CPU_ISA), and whether its int8 kernels add pairs of u8 x s8
// products in 16 bits with saturation (vpmaddubsw): all of them without VNNI.
struct InstructionSet {
    const char* name;
    bool pairsSaturate;
};

InstructionSet effectiveInstructionSet() {
    using isa = dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
        case isa::sse41: return {"sse41", true};
        case isa::avx: return {"avx", true};
        case isa::avx2: return {"avx2", true};
        case isa::avx512_mic: return {"avx512_mic", true};
        case isa::avx512_mic_4ops: return {"avx512_mic_4ops", true};
        case isa::avx512_core: return {"avx512_core", true};
        case isa::avx512_core_vnni: return {"avx512_core_vnni", false};
        case isa::avx512_core_bf16: return {"avx512_core_bf16", false};
        case isa::avx512_core_amx: return {"avx512_core_amx", false};
        case isa::avx2_vnni: return {"avx2_vnni", false};
        default: return {"unknown", true};
    }
}

// Saturating kernels: the largest sum of two u8 x s8 products that 16 bits hold, and the level an s8 source is
// moved by to read it as u8 (undone exactly by a source zero point).
constexpr int kPairLimit = 32767;
constexpr int kSourceShift = 128;

// Element-wise loops share out only when large: each parallel region makes
// every thread meet, which costs a time slice when another process holds a core.
inline bool worthThreads(size_t elements) { return elements >= (size_t(1) << 18); }

// An activation FakeQuantize as int8: grid index q = round((x - low) / step)
// + zero, standing for q * step; `zero` is 0 (u8) or -128 (s8, symmetric).
struct Grid {
    bool exact = false;
    std::string why;  // when not exact
    dt type = dt::u8;
    int zero = 0;
    std::vector<float> step;
    std::vector<FqChannel> channels;
};

// Writes a value as float in plain N, C, H, W order, dequantizing int8.
void readPlain(const Value& v, const Buffers& buffers, float* out) {
    const int64_t channels = v.channels();
    auto convert = [&](auto* in) {
        if (!v.channelsLast()) {
            size_t n = v.count();
            size_t inner = n / static_cast<size_t>(std::max<int64_t>(1, v.shape[0] * channels));
            for (size_t i = 0; i < n; ++i) {
                float s = v.scale.empty() ? 1.f : v.scaleOf(static_cast<int64_t>((i / inner) % channels));
                out[i] = static_cast<float>(in[i]) * s;
            }
            return;
        }
        const int64_t batch = v.shape[0];
        const size_t plane = static_cast<size_t>(v.shape[2] * v.shape[3]);
        for (int64_t b = 0; b < batch; ++b) {
            const auto* src = in + static_cast<size_t>(b) * plane * channels;
            float* dst = out + static_cast<size_t>(b) * plane * channels;
#pragma omp parallel for if (worthThreads(plane * size_t(channels)))
            for (int64_t c = 0; c < channels; ++c) {
                float s = v.scale.empty() ? 1.f : v.scaleOf(c);
                for (size_t p = 0; p < plane; ++p)
                    dst[static_cast<size_t>(c) * plane + p] = static_cast<float>(src[p * channels + c]) * s;
            }
        }
    };
    switch (v.type) {
        case dt::u8: convert(v.data<uint8_t>(buffers)); break;
        case dt::s8: convert(v.data<int8_t>(buffers)); break;
        default: convert(v.data<float>(buffers)); break;
    }
}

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

// An argument of a primitive: a tensor of the run (value), or memory every
// run shares (weights, bias, per-channel post-op operands).
struct Argument {
    ValuePtr value;
    dnnl::memory shared;
};
using Arguments = std::unordered_map<int, Argument>;

// One step of the compiled network: a oneDNN primitive with its arguments, or
// a loop over the run's buffers. `uses` are the tensors it reads or writes,
// from which each tensor's lifetime, and so its place in a run, follows.
struct Step {
    dnnl::primitive primitive;  // empty for loops
    Arguments arguments;
    std::function<void(const Buffers&)> loop;
    std::vector<ValuePtr> uses;
    StepTime label;
};

class Compiler;
class OneDnnRun;

// The compiled network: primitives, their weights and the steps between
// them, made once and read by every run, so that concurrent runs share them.
// A run's tensors live in one block of its own, laid out here: tensors whose
// lifetimes do not meet share bytes.
class OneDnnModel : public CompiledModel, public std::enable_shared_from_this<OneDnnModel> {
public:
    OneDnnModel(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion,
                const BackendChoice& choice);

    std::unique_ptr<ModelRun> newRun() const override;
    const BackendReport& report() const override { return result; }

private:
    friend class Compiler;
    friend class OneDnnRun;

    // Gives every value its offset in a run's block.
    void layOut();
    std::unique_ptr<ModelRun> readiedRun() const;

    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    int threads = 1;
    std::vector<Step> steps;          // in the order they run
    std::vector<ValuePtr> valueList;  // by id
    std::vector<size_t> offsets;      // by value id, in a run's block
    size_t blockBytes = 0;
    size_t scratchpadBytes = 0;         // the largest any primitive asks for
    std::vector<ValuePtr> inputValues;  // external, in the order of Graph::parameters
    std::vector<ValuePtr> outputValues;
    std::vector<std::vector<float>> warmInputs;  // zeros, for the first run that readies each new run
    BackendReport result;
};

// The tensors and scratchpad of one run at a time, over a shared model.
class OneDnnRun : public ModelRun {
public:
    explicit OneDnnRun(std::shared_ptr<const OneDnnModel> model);

    void infer(const std::vector<const float*>& inputs, const std::vector<float*>& outputs) override {
        omp_set_num_threads(model->threads);
        bindInputs(inputs);
        for (size_t i = 0; i < model->steps.size(); ++i) runStep(i);
        stream.wait();
        writeOutputs(outputs);
    }

    std::vector<StepTime> profile(const std::vector<const float*>& inputs, const std::vector<float*>& outputs,
                                  int repeat) override {
        using Clock = std::chrono::steady_clock;
        omp_set_num_threads(model->threads);
        bindInputs(inputs);
        const std::vector<Step>& steps = model->steps;
        std::vector<std::vector<double>> times(steps.size() + 1);
        for (int run = 0; run <= repeat; ++run) {
            for (size_t i = 0; i <= steps.size(); ++i) {
                const auto start = Clock::now();
                if (i < steps.size()) {
                    runStep(i);
                    stream.wait();
                } else {
                    writeOutputs(outputs);
                }
                if (run > 0)
                    times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        std::vector<StepTime> result;
        for (size_t i = 0; i <= steps.size(); ++i) {
            StepTime t = i < steps.size() ? steps[i].label : StepTime{"outputs", "layout", "to planes", 0.0};
            t.milliseconds = medianOf(times[i]);
            result.push_back(std::move(t));
        }
        return result;
    }

private:
    // The network reads the caller's planes where they are.
    void bindInputs(const std::vector<const float*>& inputs) {
        for (size_t k = 0; k < model->inputValues.size(); ++k)
            buffers[size_t(model->inputValues[k]->id)] = const_cast<float*>(inputs[k]);
    }

    void runStep(size_t i) {
        const Step& step = model->steps[i];
        if (step.loop)
            step.loop(buffers);
        else
            step.primitive.execute(stream, arguments[i]);
    }

    void writeOutputs(const std::vector<float*>& outputs) const {
        for (size_t k = 0; k < model->outputValues.size(); ++k) readPlain(*model->outputValues[k], buffers, outputs[k]);
    }

    std::shared_ptr<const OneDnnModel> model;
    dnnl::stream stream;
    std::shared_ptr<void> block, scratchpad;
    Buffers buffers;                                               // by value id, into block
    std::vector<std::unordered_map<int, dnnl::memory>> arguments;  // by step: the primitives' memory of this run
};

class Compiler {
public:
    Compiler(OneDnnModel& model, const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion,
             const BackendChoice& choice)
        : model(model),
          graph(graph),
          shapes(shapes),
          fusion(fusion),
          int8(choice.int8),
          pairsSaturate(effectiveInstructionSet().pairsSaturate),
          values(graph.nodes.size()),
          floats(graph.nodes.size()),
          shifted(graph.nodes.size()),
          stream(model.engine) {}

    void run();

private:
    // A tensor of every run (its place in a run is laid out once all steps are known).
    ValuePtr newValue(const Shape& shape, dt type, std::vector<float> scale = {});
    ValuePtr input(const Node& node, size_t i);
    ValuePtr floatOf(int node);
    ValuePtr shiftedOf(int node);
    Grid gridOf(const Node& fq) const;
    std::vector<FqChannel> fqChannels(const Node& fq, int64_t channels) const;
    void parameter(size_t index, size_t k);
    // A convolution step in named parts: int8 or float and why, whether the FakeQuantize is taken in, then
    // post-ops and primitive.
    struct Int8Weights {
        std::string why;  // empty: int8
        std::vector<float> scale;
        std::vector<int8_t> values;
    };
    struct OutputQuantizer {
        Grid grid;                      // exact: the int8 grid the primitive writes
        std::vector<FqChannel> levels;  // float: the levels it rounds to (one or per channel); empty: none
        float lastLevel = 0.f;
        bool taken() const { return grid.exact || !levels.empty(); }
    };
    struct ConvAttributes {
        dnnl::primitive_attr attr;
        Arguments operands;  // what the post-ops read, by argument
    };
    // How an int8 convolution runs where pairs of products saturate (plain everywhere else).
    struct Int8Route {
        bool shift = false;  // the s8 source read as u8 (+128), with a source zero point of 128
        bool split = false;  // the weights as two convolutions of halves (|half| <= 64), sums added before the scales
        std::string describe() const;
    };
    const Node* activationOf(const FusedNode& chain) const;
    Int8Weights int8Weights(const Node& node, const Value& source, int64_t outChannels, bool depthwise) const;
    Int8Route int8Route(const Value& source, const std::vector<int8_t>& weights, int64_t outChannels, size_t taps,
                        bool depthwise) const;
    // A sum that post-ops add into a primitive's own integer sum, in order: a tensor of the output's shape, or one
    // value per output channel.
    struct SumStep {
        dnnl::algorithm algorithm;
        ValuePtr tensor;
        std::vector<float> perChannel;
    };
    void appendSums(ConvAttributes& result, dnnl::post_ops& post, const std::vector<SumStep>& sums,
                    int64_t outChannels);
    void concatConvolution(size_t index, const std::vector<int>& parts, const Int8Weights& chosen,
                           const FusedNode& chain, const OutputQuantizer& quantizer, const ValuePtr& out);
    OutputQuantizer outputQuantizer(size_t index, const FusedNode& chain, bool integer);
    ConvAttributes convolutionAttributes(const Node* activation, const OutputQuantizer& q,
                                         const std::vector<float>& base, bool integer, int64_t outChannels,
                                         const std::vector<SumStep>& sums, const std::vector<float>& bias);
    void convolutionPrimitive(size_t index, const ValuePtr& source, const int8_t* int8Weights,
                              const std::vector<float>& biasValues, const ConvAttributes& attributes,
                              const ValuePtr& out, const std::string& name);
    void convolution(size_t index);
    void fakeQuantize(size_t index);
    bool pointwise(size_t index);
    bool concat(size_t index);
    void pooling(size_t index);
    void rescaleBeyondPadding(const WindowGeometry& g, const Shape& in, const ValuePtr& out, const std::string& name);
    void generic(size_t index);
    // A node by its op's row; a step's first node, then each of its nodes that lowering left (a FakeQuantize
    // not taken into a convolution, say).
    void lower(int index);
    // A primitive; its scratchpad (the run's) and the run's tensors among args are bound per run.
    void primitive(const dnnl::primitive& p, const dnnl::memory::desc& scratchpad, Arguments args, StepTime label);
    // A loop over the run's tensors, which reads or writes those in uses.
    void step(std::function<void(const Buffers&)> loop, std::vector<ValuePtr> uses, const std::string& name,
              const char* kind, const char* kernel);
    void eltwise(size_t index);
    void concatenation(size_t index);

    using Lowering = void (Compiler::*)(size_t index);
    static const std::map<OpId, Lowering> kLowerings;

public:
    static std::vector<OpId> loweredOps() { return opsOf(kLowerings); }

private:
    OneDnnModel& model;
    const Graph& graph;
    const std::vector<Shape>& shapes;
    const FusedGraph& fusion;
    bool int8;
    bool pairsSaturate;             // the kernels add pairs of u8 x s8 products in 16 bits with saturation
    std::vector<ValuePtr> values;   // per node, once computed (a step's nodes share the value of its last)
    std::vector<ValuePtr> floats;   // float copies of int8 values, made when a float consumer needs one
    std::vector<ValuePtr> shifted;  // u8 copies (+128) of s8 values, for convolutions with a source zero point
    std::map<int, std::vector<int>> concatParts;  // by Concat of int8 tensors along channels: its inputs
    dnnl::stream stream;                          // for the weight reorders at compile time
};

ValuePtr Compiler::newValue(const Shape& shape, dt type, std::vector<float> scale) {
    auto v = std::make_shared<Value>();
    v->shape = shape;
    v->type = type;
    v->scale = std::move(scale);
    Shape dims = shape.empty() ? Shape{1} : shape;
    v->desc = dnnl::memory::desc(dimsOf(dims), type, plainTag(dims.size()));
    v->id = static_cast<int>(model.valueList.size());
    model.valueList.push_back(v);
    return v;
}

void Compiler::primitive(const dnnl::primitive& p, const dnnl::memory::desc& scratchpad, Arguments args,
                         StepTime label) {
    Step step;
    step.primitive = p;
    for (const auto& argument : args)
        if (argument.second.value) step.uses.push_back(argument.second.value);
    if (scratchpad.get_size() > 0) {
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
    if (!values[producer])
        fail(node, "input " + std::to_string(i) + " must be computed, not constant", NOT_IMPLEMENTED);
    return values[producer];
}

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
                            size_t e = static_cast<size_t>(p * channels + c);
                            out[e] = static_cast<float>(in[e]) * v->scaleOf(c);
                        }
                } else {
                    for (size_t e = 0; e < n; ++e) out[e] = static_cast<float>(in[e]) * v->scale[0];
                }
            };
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
    ValuePtr u = newValue(v->shape, dt::u8, v->scale);
    step(
        [v, u](const Buffers& buffers) {
            const size_t n = v->count();
            const uint8_t* in = v->data<uint8_t>(buffers);
            uint8_t* out = u->data<uint8_t>(buffers);
        // Two's complement: adding 128 to an s8 level flips its top bit.
#pragma omp parallel for if (worthThreads(n))
            for (int64_t e = 0; e < static_cast<int64_t>(n); ++e) out[e] = in[e] ^ 0x80;
        },
        {v, u}, graph.nodes[size_t(node)].name, "layout", "s8 to u8");
    return shifted[node] = u;
}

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

void Compiler::parameter(size_t index, size_t k) {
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
            if (!v->channelsLast()) {
                std::memcpy(out, in, v->count() * sizeof(float));
                return;
            }
            const int64_t channels = v->channels();
            const size_t plane = static_cast<size_t>(v->shape[2] * v->shape[3]);
            for (int64_t b = 0; b < v->shape[0]; ++b) {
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
                for (int64_t p = 0; p < static_cast<int64_t>(plane); ++p)
                    for (int64_t c = 0; c < channels; ++c)
                        dst[static_cast<size_t>(p * channels + c)] = src[static_cast<size_t>(c) * plane + p];
            }
        },
        {given, v}, graph.nodes[index].name, "layout", "to channels-last");
}

const Node* Compiler::activationOf(const FusedNode& chain) const {
    return chain.activation >= 0 ? &graph.nodes[size_t(chain.activation)] : nullptr;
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
        if (!v) return false;
        Part part{v, {}};
        if (v->type != dt::f32)
            for (int64_t k = 0; k < v->channels(); ++k) part.scale.push_back(v->scaleOf(k));
        parts.push_back(std::move(part));
    }
    ValuePtr out = newValue(shape, dt::f32);
    values[index] = out;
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
                            std::memcpy(row, part.value->data<float>(buffers) + p * pc, size_t(pc) * sizeof(float));
                    }
                    row += pc;
                }
            }
        },
        std::move(uses), node.name, "concat", "loop");
    return true;
}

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
    if (alg == dnnl::algorithm::pooling_avg_include_padding && (padR[0] > g.padEnd[0] || padR[1] > g.padEnd[1]))
        rescaleBeyondPadding(g, in, out, node.name);
}

// A window that rounding up left hanging past the end padding averages over
// the cells inside the padded input only; oneDNN divides by the whole window,
// so those outputs are scaled by whole / counted.
void Compiler::rescaleBeyondPadding(const WindowGeometry& g, const Shape& in, const ValuePtr& out,
                                    const std::string& name) {
    std::vector<float> factor(static_cast<size_t>(g.out[0] * g.out[1]));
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
            for (size_t p = 0; p < pixels; ++p)
                for (int64_t k = 0; k < c; ++k) dst[p * size_t(c) + size_t(k)] *= factor[p % factor.size()];
        },
        {out}, name, "pooling", "rescale");
}

// Any other op: the engine's own evaluation on plain float copies. Slow, but
// these ops are rare and small in the networks we run.
void Compiler::generic(size_t index) {
    const Node& node = graph.nodes[index];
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
            t->values.assign(size_t(elementCount(t->shape)), 0.f);
            probe[i] = t;
        }
        TensorPtr result = foldConstant(node, probe);
        if (!result) fail(node, "unsupported operation", NOT_IMPLEMENTED);
        if (result->shape != shapes[index]) fail(node, "computes " + shapeText(result->shape), UNEXPECTED);
    }
    ValuePtr out = newValue(shapes[index], dt::f32);
    values[index] = out;
    std::vector<ValuePtr> uses = {out};
    for (const ValuePtr& source : sources)
        if (source) uses.push_back(source);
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
            for (int64_t b = 0; b < out->shape[0]; ++b)
                for (int64_t k = 0; k < c; ++k)
                    for (size_t p = 0; p < plane; ++p)
                        dst[(size_t(b) * plane + p) * size_t(c) + size_t(k)] =
                            result->values[(size_t(b) * size_t(c) + size_t(k)) * plane + p];
        },
        std::move(uses), node.name, "other", "reference");
}

void Compiler::eltwise(size_t index) {
    if (!pointwise(index)) generic(index);
}

void Compiler::concatenation(size_t index) {
    if (!concat(index)) generic(index);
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
    if (rank < 1 || rank > 5)
        fail(node, "computed tensors must have rank 1 to 5, not " + shapeText(shapes[size_t(index)]), NOT_IMPLEMENTED);
    auto lowering = kLowerings.find(node.op);
    if (lowering == kLowerings.end()) fail(node, "unsupported operation", NOT_IMPLEMENTED);
    (this->*lowering->second)(size_t(index));
}

void Compiler::run() {
    for (size_t k = 0; k < graph.parameters.size(); ++k) parameter(static_cast<size_t>(graph.parameters[k]), k);
    for (const FusedNode& step : fusion.nodes) {
        lower(step.node);
        for (int member : step.members())
            if (!values[size_t(member)]) lower(member);
    }
    for (const auto& output : graph.outputs) {
        if (!values[output.second]) fail(graph.nodes[output.second], "an output must be computed", NOT_IMPLEMENTED);
        model.outputValues.push_back(values[output.second]);
    }
}

constexpr size_t kAlignment = 64;
size_t aligned(size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

std::shared_ptr<void> alignedBlock(size_t bytes) {
    std::shared_ptr<void> block(std::aligned_alloc(kAlignment, aligned(std::max<size_t>(bytes, 1))), std::free);
    if (!block) throw std::bad_alloc();
    return block;
}

// A tensor lives from the first step that uses it to the last (the outputs to
// the end): two tensors whose lives meet, even at one step, never share a
// byte, so no step reads what it writes. Largest first, each at the lowest
// offset free for its whole life.
void OneDnnModel::layOut() {
    const size_t count = valueList.size();
    const size_t never = steps.size() + 1;
    std::vector<size_t> first(count, never), last(count, 0);
    for (size_t i = 0; i < steps.size(); ++i)
        for (const ValuePtr& v : steps[i].uses) {
            first[size_t(v->id)] = std::min(first[size_t(v->id)], i);
            last[size_t(v->id)] = std::max(last[size_t(v->id)], i);
        }
    for (const ValuePtr& v : outputValues) last[size_t(v->id)] = steps.size();
    for (size_t id = 0; id < count; ++id)
        if (first[id] == never) first[id] = 0, last[id] = steps.size();  // used by no step: kept apart
    std::vector<size_t> order;
    for (size_t id = 0; id < count; ++id)
        if (!valueList[id]->external) order.push_back(id);
    auto bytes = [this](size_t id) { return aligned(valueList[id]->desc.get_size()); };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes(a) > bytes(b); });
    offsets.assign(count, 0);
    std::vector<size_t> placed;
    blockBytes = 0;
    for (size_t id : order) {
        std::vector<std::pair<size_t, size_t>> taken;  // [begin, end) of the placed tensors alive with this one
        for (size_t other : placed)
            if (first[other] <= last[id] && first[id] <= last[other])
                taken.emplace_back(offsets[other], offsets[other] + bytes(other));
        std::sort(taken.begin(), taken.end());
        size_t offset = 0;
        for (const auto& range : taken) {
            if (offset + bytes(id) <= range.first) break;
            offset = std::max(offset, range.second);
        }
        offsets[id] = offset;
        placed.push_back(id);
        blockBytes = std::max(blockBytes, offset + bytes(id));
    }
}

std::unique_ptr<ModelRun> OneDnnModel::newRun() const {
    return translatingOneDnnErrors([this] { return readiedRun(); });
}

std::unique_ptr<ModelRun> OneDnnModel::readiedRun() const {
    auto run = std::make_unique<OneDnnRun>(shared_from_this());
    // A first run touches every buffer and readies the kernels: the first
    // frame is as fast as the ones after it.
    std::vector<std::vector<float>> outputs;
    std::vector<const float*> in;
    std::vector<float*> out;
    for (const auto& buffer : warmInputs) in.push_back(buffer.data());
    for (const ValuePtr& v : outputValues) outputs.emplace_back(v->count());
    for (auto& buffer : outputs) out.push_back(buffer.data());
    run->infer(in, out);
    return run;
}

OneDnnRun::OneDnnRun(std::shared_ptr<const OneDnnModel> shared) : model(std::move(shared)), stream(model->engine) {
    block = alignedBlock(model->blockBytes);
    if (model->scratchpadBytes > 0) scratchpad = alignedBlock(model->scratchpadBytes);
    buffers.assign(model->valueList.size(), nullptr);
    for (const ValuePtr& v : model->valueList)
        if (!v->external) buffers[size_t(v->id)] = static_cast<char*>(block.get()) + model->offsets[size_t(v->id)];
    // The primitives' arguments over this run's buffers, one memory object per tensor.
    std::vector<dnnl::memory> memories(model->valueList.size());
    arguments.resize(model->steps.size());
    for (size_t i = 0; i < model->steps.size(); ++i) {
        const Step& step = model->steps[i];
        if (step.loop) continue;
        for (const auto& argument : step.arguments) {
            dnnl::memory& bound = arguments[i][argument.first];
            if (const ValuePtr& v = argument.second.value) {
                dnnl::memory& m = memories[size_t(v->id)];
                if (!m) m = dnnl::memory(v->desc, model->engine, buffers[size_t(v->id)]);
                bound = m;
            } else if (argument.first == DNNL_ARG_SCRATCHPAD) {
                bound = dnnl::memory(argument.second.shared.get_desc(), model->engine, scratchpad.get());
            } else {
                bound = argument.second.shared;
            }
        }
    }
}

OneDnnModel::OneDnnModel(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion,
                         const BackendChoice& choice)
    : threads(choice.threads > 0 ? choice.threads : omp_get_num_procs()) {
    omp_set_num_threads(threads);
    Compiler(*this, graph, shapes, fusion, choice).run();
    layOut();
    result.backend = choice.int8 ? "onednn int8" : "onednn f32";
    result.instructionSet = effectiveInstructionSet().name;
    for (int p : graph.parameters) warmInputs.emplace_back(static_cast<size_t>(elementCount(shapes[size_t(p)])), 0.f);
}

}  // namespace

std::vector<OpId> oneDnnLoweredOps() { return Compiler::loweredOps(); }

std::shared_ptr<const CompiledModel> compileOneDnnModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                        const FusedGraph& fusion, const BackendChoice& choice) {
    return translatingOneDnnErrors([&]() -> std::shared_ptr<const CompiledModel> {
        return std::make_shared<const OneDnnModel>(graph, shapes, fusion, choice);
    });
}

}  // namespace engine
