#pragma once

// What a backend makes of a read network: something that runs it. The flat
// interface chooses the backend from the load configuration; each backend
// keeps its library's types inside its own files.

#include <memory>
#include <string>
#include <vector>

#include "inference/graph_fusion.hpp"
#include "inference/ir_graph.hpp"

namespace engine {

enum class BackendKind { OpenCV, OneDnn };

struct BackendChoice {
    BackendKind kind = defaultBackend();
    bool int8 = true;  // oneDNN: run convolutions in int8 where the FakeQuantize ranges allow it exactly
    int threads = 0;   // 0: every core
    static BackendKind defaultBackend();
};

// What the backend did with the network, for the model check.
struct BackendReport {
    std::string backend;  // "opencv", "onednn f32" or "onednn int8"
    int int8Convolutions = 0;
    int floatConvolutions = 0;
    std::vector<std::string> fallbacks;  // one line per convolution left in float: layer and reason
    std::string instructionSet;          // oneDNN: the instruction set its kernels use, as it names it
    std::vector<std::string> routes;     // one line per int8 convolution not run as one plain kernel: layer, route
};

// One step of a compiled network, as the per-layer profile times it.
struct StepTime {
    std::string name;         // the layer computed (the last one of a fused chain), or the pass
    std::string kind;         // "convolution", "pooling", "element-wise", "concat", "layout" or "other"
    std::string kernel;       // the implementation that ran, as its library names it
    double milliseconds = 0;  // median over the timed runs
};

// One run of a compiled network at a time: the tensors between its layers
// and its scratch memory. Runs of one model may go on in parallel, each on
// its own thread.
class ModelRun {
public:
    virtual ~ModelRun() = default;
    // inputs: float NCHW, one per Graph::parameters; outputs: float NCHW buffers
    // of the computed sizes, one per Graph::outputs.
    virtual void infer(const std::vector<const float*>& inputs, const std::vector<float*>& outputs) = 0;
    // As infer, after one untimed run, `repeat` times, timing every step of
    // the network; steps in the order they run.
    virtual std::vector<StepTime> profile(const std::vector<const float*>& inputs, const std::vector<float*>& outputs,
                                          int repeat) = 0;
};

// A network compiled once: what its runs share (weights, kernels, the plan of
// their tensors). Immutable, so any number of threads may make runs of it.
class CompiledModel {
public:
    virtual ~CompiledModel() = default;
    // A new run, readied by one inference on zeros. It keeps the model alive.
    virtual std::unique_ptr<ModelRun> newRun() const = 0;
    virtual const BackendReport& report() const = 0;
};

// The median of a list of times (0 for none); reorders the list.
double medianOf(std::vector<double>& times);

// shapes: the output shape of every node (inferShapes). Throws EngineError for
// operations or operand kinds the backend cannot run.
std::shared_ptr<const CompiledModel> compileModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                  const BackendChoice& choice);

// The op kinds a backend lowers: the keys of its lowering table (Parameter,
// Const and Result are every compiler's own). Empty for a backend this build
// lacks. Adding an op kind without a row in each built backend's table fails
// the coverage test, not a user's load.
std::vector<OpId> loweredOps(BackendKind kind);

// Backend entry points behind compileModel and loweredOps; fusion: the graph's
// fused steps (fuseGraph), made once for whichever backend compiles.
std::shared_ptr<const CompiledModel> compileOpenCvModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                        const FusedGraph& fusion, const BackendChoice& choice);
std::shared_ptr<const CompiledModel> compileOneDnnModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                        const FusedGraph& fusion, const BackendChoice& choice);
std::vector<OpId> openCvLoweredOps();
std::vector<OpId> oneDnnLoweredOps();

}  // namespace engine
