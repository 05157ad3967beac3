#pragma once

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
//
// Here: a compiled network's tensors and steps and the model its runs share;
// the runs and the entry points are in onednn_model.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "inference/backend.hpp"
#include "inference/fake_quantize.hpp"
#include "inference/graph_fusion.hpp"

namespace engine::onednn {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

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

inline dnnl::memory::dims dimsOf(const Shape& shape) { return dnnl::memory::dims(shape.begin(), shape.end()); }

inline tag plainTag(size_t rank) {
    switch (rank) {
        case 1: return tag::a;
        case 2: return tag::ab;
        case 3: return tag::abc;
        case 4: return tag::acdb;  // channels-last
        case 5: return tag::abcde;
        default: return tag::abcdef;
    }
}

inline float channelValue(const Tensor& t, int64_t c) {
    return t.values[t.values.size() == 1 ? 0 : static_cast<size_t>(c)];
}

// The instruction set oneDNN's kernels use (the machine's, or the cap in
// ONEDNN_MAX_CPU_ISA), and whether its int8 kernels add pairs of u8 x s8
// products in 16 bits with saturation (vpmaddubsw): all of them without VNNI.
struct InstructionSet {
    const char* name;
    bool pairsSaturate;
};

InstructionSet effectiveInstructionSet();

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
void readPlain(const Value& v, const Buffers& buffers, float* out);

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

}  // namespace engine::onednn
