#pragma once

// How a fused graph becomes the steps of a OneDnnModel: one Compiler per
// compilation. Its lowerings are spread over the files of this folder by what
// they make: convolutions (onednn_convolution.cpp), their int8 weights and
// routes (onednn_int8.cpp), element-wise passes (onednn_elementwise.cpp),
// Concat (onednn_concat.cpp), pooling (onednn_pooling.cpp); the rest, and
// the walk over the steps, in onednn_compiler.cpp.

#include <map>
#include <string>
#include <vector>

#include "inference/graph_fusion.hpp"
#include "inference/graph_shapes.hpp"
#include "inference/onednn/onednn_model.hpp"

namespace engine::onednn {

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
    void parameter(size_t index);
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

}  // namespace engine::onednn
