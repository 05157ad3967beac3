// The one rewrite into fused steps: on hand-written networks, which nodes each
// step takes and which it must leave, and what each backend builds of the
// steps; on the shipped network, the fused node list and that both backends
// lower exactly those steps.

#include "inference/graph_fusion.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/backend.hpp"
#include "inference/graph_shapes.hpp"
#include "inference/ir_reader.hpp"
#include "ir_writer.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"

namespace {

using engine::FusedKind;
using engine::FusedNode;
using engine_test::IrWriter;
using Names = std::vector<std::string>;

engine::Graph readWritten(const IrWriter& ir) {
    const std::string xml = ir.xml();
    return engine::readIrGraph(xml.c_str(), xml.size(), ir.weights.data(), ir.weights.size());
}

const char* kindText(FusedKind kind) {
    switch (kind) {
        case FusedKind::Convolution: return "convolution";
        case FusedKind::ElementWise: return "element-wise";
        case FusedKind::QuantizedActivation: return "quantized activation";
        default: return "single";
    }
}

// "convolution with bias: conv + add + relu + fq", one line per step in order.
Names fusedList(const engine::Graph& graph, const engine::FusedGraph& fused) {
    Names list;
    for (const FusedNode& step : fused.nodes) {
        std::string text = std::string(kindText(step.kind)) + (step.bias ? " with bias" : "") + ":";
        for (int member : step.members()) text += (text.back() == ':' ? " " : " + ") + graph.nodes[size_t(member)].name;
        list.push_back(text);
    }
    return list;
}

Names fusedList(const engine::Graph& graph) {
    return fusedList(graph, engine::fuseGraph(graph, engine::inferShapes(graph, {})));
}

const engine_test::Dims kIn = {1, 2, 4, 4}, kOut = {1, 3, 4, 4};

std::map<std::string, std::string> convolutionAttributes() {
    return {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}};
}

int fakeQuantize(IrWriter& ir, const std::string& name, int from, const engine_test::Dims& shape = kOut,
                 const engine_test::Dims& ranges = {}) {
    const std::vector<double> low(size_t(engine::elementCount(ranges)), 0.0), high(low.size(), 2.55);
    return ir.op("FakeQuantize", name, {{"levels", "256"}},
                 {from, ir.constant(name + "/il", "f32", ranges, low), ir.constant(name + "/ih", "f32", ranges, high),
                  ir.constant(name + "/ol", "f32", ranges, low), ir.constant(name + "/oh", "f32", ranges, high)},
                 shape);
}

int constant(IrWriter& ir, const std::string& name, const engine_test::Dims& shape, double value = 0.5) {
    return ir.constant(name, "f32", shape, std::vector<double>(size_t(engine::elementCount(shape)), value));
}

int biasAdd(IrWriter& ir, int conv, const engine_test::Dims& shape = {1, 3, 1, 1}) {
    return ir.op("Add", "add", {}, {conv, constant(ir, "bias", shape)}, kOut);
}

// x (kIn) -> conv (3 channels, 1x1), the case adding what follows; the whole fused list expected.
struct FusionCase {
    const char* name;
    std::function<void(IrWriter&, int x, int conv)> after;
    Names expected;
};

const FusionCase kFusionCases[] = {
    // What a convolution takes in.
    {"BiasActivationQuantizer",
     [](IrWriter& ir, int, int conv) {
         ir.result(fakeQuantize(ir, "fq", ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut)));
     },
     {"convolution with bias: conv + add + relu + fq"}},
    {"ClampThenQuantizer",
     [](IrWriter& ir, int, int conv) {
         ir.result(fakeQuantize(ir, "fq", ir.op("Clamp", "clamp", {{"min", "0"}, {"max", "6"}}, {conv}, kOut)));
     },
     {"convolution: conv + clamp + fq"}},
    {"ActivationThatIsAnOutputEndsTheChain",
     [](IrWriter& ir, int, int conv) {
         const int relu = ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut);
         ir.result(fakeQuantize(ir, "fq", relu));
         ir.result(relu);
     },
     {"convolution with bias: conv + add + relu", "single: fq"}},
    {"ConvolutionReadTwiceTakesNothing",
     [](IrWriter& ir, int, int conv) {
         ir.result(ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut));
         ir.result(ir.op("Elu", "elu", {{"alpha", "1"}}, {conv}, kOut));
     },
     {"convolution: conv", "element-wise: add", "single: elu", "single: relu"}},
    {"AddOfAComputedTensorIsNoBias",
     [](IrWriter& ir, int x, int conv) {
         const int other =
             ir.op("ReLU", "other", {}, {ir.op("Clamp", "c", {{"min", "0"}, {"max", "1"}}, {x}, kIn)}, kIn);
         const int wide =
             ir.op("Convolution", "conv2", convolutionAttributes(), {other, constant(ir, "w2", {3, 2, 1, 1})}, kOut);
         ir.result(ir.op("Add", "add", {}, {conv, wide}, kOut));
     },
     {"single: c", "convolution: conv", "single: other", "convolution: conv2", "element-wise: add"}},
    {"AddOfAFullSizeConstantIsNoBias",
     [](IrWriter& ir, int, int conv) {
         ir.result(ir.op("ReLU", "relu", {}, {biasAdd(ir, conv, {1, 3, 4, 4})}, kOut));
     },
     {"convolution: conv", "single: add", "single: relu"}},
    {"QuantizerOfAnotherTensorIsNotTaken",
     [](IrWriter& ir, int, int conv) {
         const int relu = ir.op("ReLU", "relu", {}, {conv}, kOut);
         // The ReLU is the FakeQuantize's upper input range, not its data.
         ir.result(ir.op("FakeQuantize", "fq", {{"levels", "256"}},
                         {constant(ir, "data", kOut, 1.0), constant(ir, "il", {}, 0.0), relu,
                          constant(ir, "ol", {}, 0.0), constant(ir, "oh", {}, 2.55)},
                         kOut));
     },
     {"convolution: conv + relu", "single: fq"}},
    // Element-wise passes: operands of the output's shape or constant per channel.
    {"ResidualSumWithConstantsAndQuantizer",
     [](IrWriter& ir, int x, int conv) {
         const int other =
             ir.op("Convolution", "conv2", convolutionAttributes(), {x, constant(ir, "w2", {3, 2, 1, 1})}, kOut);
         const int sum = ir.op("Add", "sum", {}, {conv, other}, kOut);
         const int scaled = ir.op("Multiply", "scaled", {}, {constant(ir, "k", {1, 3, 1, 1}, 2.0), sum}, kOut);
         const int less = ir.op("Subtract", "less", {}, {scaled, constant(ir, "m", {}, 1.0)}, kOut);
         ir.result(fakeQuantize(ir, "fq", less, kOut, {1, 3, 1, 1}));
     },
     {"convolution: conv", "convolution: conv2", "element-wise: sum + scaled + less + fq"}},
    {"ConstantFirstInASubtractionStartsAPassOfItsOwn",
     [](IrWriter& ir, int, int conv) {
         const int sum = ir.op("Add", "sum", {}, {conv, conv}, kOut);
         ir.result(ir.op("Subtract", "minus", {}, {constant(ir, "k", {1, 3, 1, 1}), sum}, kOut));
     },
     {"convolution: conv", "element-wise: sum", "element-wise: minus"}},
    {"FullSizeConstantEndsThePass",
     [](IrWriter& ir, int, int conv) {
         const int sum = ir.op("Add", "sum", {}, {conv, conv}, kOut);
         const int scaled = ir.op("Multiply", "scaled", {}, {sum, constant(ir, "k", kOut)}, kOut);
         ir.result(fakeQuantize(ir, "fq", scaled));
     },
     {"convolution: conv", "element-wise: sum", "single: scaled", "single: fq"}},
    {"QuantizerWithFullSizeRangesIsNotTakenByAPass",
     [](IrWriter& ir, int, int conv) {
         const int sum = ir.op("Add", "sum", {}, {conv, conv}, kOut);
         ir.result(fakeQuantize(ir, "fq", sum, kOut, kOut));
     },
     {"convolution: conv", "element-wise: sum", "single: fq"}},
    {"SumThatIsAnOutputEndsThePass",
     [](IrWriter& ir, int, int conv) {
         const int sum = ir.op("Add", "sum", {}, {conv, conv}, kOut);
         ir.result(ir.op("Multiply", "scaled", {}, {sum, constant(ir, "k", {1, 3, 1, 1})}, kOut));
         ir.result(sum);
     },
     {"convolution: conv", "element-wise: sum", "element-wise: scaled"}},
    {"FlatSumIsNoPass",
     [](IrWriter& ir, int, int conv) {
         const int flat = ir.op("Reshape", "flat", {{"special_zero", "false"}},
                                {conv, ir.constant("to", "i64", {2}, {1, 48})}, {1, 48});
         ir.result(fakeQuantize(ir, "fq", ir.op("Add", "sum", {}, {flat, flat}, {1, 48}), {1, 48}));
     },
     {"convolution: conv", "single: flat", "single: sum", "single: fq"}},
    // An activation outside a convolution's chain and its FakeQuantize.
    {"ActivationAfterAPoolingAndItsQuantizer",
     [](IrWriter& ir, int, int conv) {
         const int pool =
             ir.op("MaxPool", "pool",
                   {{"strides", "1,1"}, {"kernel", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}}, {conv}, kOut);
         ir.result(fakeQuantize(ir, "fq", ir.op("ReLU", "relu", {}, {pool}, kOut)));
     },
     {"convolution: conv", "single: pool", "quantized activation: relu + fq"}},
    {"ActivationReadTwiceKeepsItsQuantizerApart",
     [](IrWriter& ir, int, int conv) {
         const int sum = ir.op("Add", "sum", {}, {conv, conv}, kOut);
         const int elu = ir.op("Elu", "elu", {{"alpha", "1"}}, {sum}, kOut);
         ir.result(fakeQuantize(ir, "fq", elu));
         ir.result(ir.op("ReLU", "relu", {}, {elu}, kOut));
     },
     {"convolution: conv", "element-wise: sum", "single: elu", "single: fq", "single: relu"}},
};

class GraphFusion : public ::testing::TestWithParam<FusionCase> {};

TEST_P(GraphFusion, TakesWhatFollowsOnlyWhenNothingElseReadsIt) {
    const FusionCase& c = GetParam();
    IrWriter ir(10);
    const int x = ir.input("x", kIn);
    const int conv = ir.op("Convolution", "conv", convolutionAttributes(), {x, constant(ir, "w", {3, 2, 1, 1})}, kOut);
    c.after(ir, x, conv);
    const engine::Graph graph = readWritten(ir);
    EXPECT_EQ(fusedList(graph), c.expected);
    // Each computed node is in the step that lists it, and only there.
    const engine::FusedGraph fused = engine::fuseGraph(graph, engine::inferShapes(graph, {}));
    for (size_t n = 0; n < graph.nodes.size(); ++n) {
        const engine::Node& node = graph.nodes[n];
        const bool computed = !node.value && node.op != engine::OpId::Parameter && node.op != engine::OpId::Result;
        ASSERT_EQ(fused.stepOf[n] >= 0, computed) << node.name;
        if (!computed) continue;
        const std::vector<int> members = fused.of(int(n)).members();
        EXPECT_EQ(std::count(members.begin(), members.end(), int(n)), 1) << node.name;
    }
}

INSTANTIATE_TEST_SUITE_P(HandWritten, GraphFusion, ::testing::ValuesIn(kFusionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GraphFusionErrors, ABiasInputThatIsComputedIsRefused) {
    IrWriter ir(10);
    const int x = ir.input("x", kIn);
    const int bias = ir.input("b", {3});
    ir.result(ir.op("Convolution", "conv", convolutionAttributes(), {x, constant(ir, "w", {3, 2, 1, 1}), bias}, kOut));
    const engine::Graph graph = readWritten(ir);
    try {
        engine::fuseGraph(graph, engine::inferShapes(graph, {}));
        FAIL() << "a computed bias was taken";
    } catch (const engine::EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "layer 'conv' (Convolution): bias must be constant");
        EXPECT_EQ(e.status(), NOT_IMPLEMENTED);
    }
}

// The backends built in, each with the choices that lower steps differently.
struct Lowering {
    const char* name;
    engine::BackendChoice choice;
};

std::vector<Lowering> builtLowerings() {
    engine::BackendChoice opencv, int8, f32;
    opencv.kind = engine::BackendKind::OpenCV;
    std::vector<Lowering> all = {{"opencv", opencv}};
    if (engine::BackendChoice::defaultBackend() == engine::BackendKind::OneDnn) {
        int8.kind = f32.kind = engine::BackendKind::OneDnn;
        f32.int8 = false;
        all.push_back({"onednn int8", int8});
        all.push_back({"onednn f32", f32});
    }
    return all;
}

// What runs, in order, as "name kind": oneDNN's steps (without the final
// layout to planes), OpenCV's layers (without the "N:" that makes names unique).
Names stepsOf(const engine::Graph& graph, const std::vector<engine::Shape>& shapes,
              const engine::BackendChoice& choice) {
    const auto model = engine::compileModel(graph, shapes, choice);
    std::vector<std::vector<float>> inputs, outputs;
    std::vector<const float*> in;
    std::vector<float*> out;
    for (int p : graph.parameters) inputs.emplace_back(size_t(engine::elementCount(shapes[size_t(p)])), 0.5f);
    for (const auto& o : graph.outputs) outputs.emplace_back(size_t(engine::elementCount(shapes[size_t(o.second)])));
    for (const auto& buffer : inputs) in.push_back(buffer.data());
    for (auto& buffer : outputs) out.push_back(buffer.data());
    Names steps;
    for (const engine::StepTime& step : model->newRun()->profile(in, out, 1)) {
        if (step.name == "outputs" && step.kind == "layout") continue;
        const std::string name =
            choice.kind == engine::BackendKind::OpenCV ? step.name.substr(step.name.find(':') + 1) : step.name;
        steps.push_back(name + " " + step.kind);
    }
    return steps;
}

// x -> (x * k + m, quantized) -> conv + bias + ReLU + quantized -> max pool -> ReLU + quantized -> residual sum
// + quantized: every kind of step once. The convolution's weights have no FakeQuantize: it runs in float.
engine::Graph everyKindOfStep() {
    IrWriter ir(10);
    const int x = ir.input("x", kIn);
    const int scaled = ir.op("Multiply", "scaled", {}, {x, constant(ir, "k", {1, 2, 1, 1}, 2.0)}, kIn);
    const int shifted = ir.op("Add", "shifted", {}, {scaled, constant(ir, "m", {1, 2, 1, 1}, 0.25)}, kIn);
    const int input = fakeQuantize(ir, "q_in", shifted, kIn);
    const int conv =
        ir.op("Convolution", "conv", convolutionAttributes(), {input, constant(ir, "w", {3, 2, 1, 1})}, kOut);
    const int q = fakeQuantize(ir, "q", ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut));
    const int pool =
        ir.op("MaxPool", "pool", {{"strides", "1,1"}, {"kernel", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
              {q}, kOut);
    const int q2 = fakeQuantize(ir, "q2", ir.op("ReLU", "act", {}, {pool}, kOut));
    ir.result(fakeQuantize(ir, "q3", ir.op("Add", "sum", {}, {q, q2}, kOut)));
    return readWritten(ir);
}

// x quantized -> conv with 8-bit weights on a symmetric grid + bias + ReLU + quantized: an int8 convolution
// (small weights: one plain kernel on every instruction set) that writes the grid of its FakeQuantize itself.
engine::Graph int8Convolution() {
    IrWriter ir(10);
    const int input = fakeQuantize(ir, "q_in", ir.input("x", kIn), kIn);
    const int levels = ir.constant("w/int8", "i8", {3, 2, 1, 1}, {10, -20, 30, 40, -50, 60});
    const int weights = ir.op("FakeQuantize", "w", {{"levels", "255"}},
                              {ir.op("Convert", "w/float", {{"destination_type", "f32"}}, {levels}, {3, 2, 1, 1}),
                               constant(ir, "w/il", {}, -127), constant(ir, "w/ih", {}, 127),
                               constant(ir, "w/ol", {}, -1.27), constant(ir, "w/oh", {}, 1.27)},
                              {3, 2, 1, 1});
    const int conv = ir.op("Convolution", "conv", convolutionAttributes(), {input, weights}, kOut);
    ir.result(fakeQuantize(ir, "q", ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut)));
    return readWritten(ir);
}

// A hand-written network, its fused steps, and what each backend runs of them.
struct LoweringCase {
    const char* name;
    engine::Graph (*build)();
    Names fused;
    std::map<std::string, Names> steps;  // by backend (builtLowerings)
};

// A step's inner nodes never run on their own. Whether the FakeQuantize runs
// inside the convolution is each backend's choice: oneDNN's int8 build keeps
// an exact int8 grid after a float convolution as a pass of its own, for the
// int8 convolutions after it, and has an int8 convolution write it directly.
const LoweringCase kLoweringCases[] = {
    {"EveryKindOfStep",
     everyKindOfStep,
     {"element-wise: scaled + shifted + q_in", "convolution with bias: conv + add + relu + q", "single: pool",
      "quantized activation: act + q2", "element-wise: sum + q3"},
     {// OpenCV: the bias Add is the convolution's bias, a ReLU runs inside the FakeQuantize layer after it.
      {"opencv",
       {"scaled other", "shifted other", "q_in other", "conv convolution", "q other", "pool pooling", "q2 other",
        "sum other", "q3 other"}},
      {"onednn int8",
       {"x layout", "q_in element-wise", "q_in layout", "conv convolution", "q element-wise", "q layout",
        "pool pooling", "act other", "q2 element-wise", "q3 element-wise"}},
      {"onednn f32",
       {"x layout", "q_in element-wise", "conv convolution", "pool pooling", "act other", "q2 element-wise",
        "q3 element-wise"}}}},
    {"Int8ConvolutionWritesItsGrid",
     int8Convolution,
     {"single: q_in", "convolution with bias: conv + add + relu + q"},
     {{"opencv", {"q_in other", "conv convolution", "q other"}},
      {"onednn int8", {"x layout", "q_in element-wise", "conv convolution"}},
      {"onednn f32", {"x layout", "q_in element-wise", "conv convolution"}}}},
};

class GraphFusionLowering : public ::testing::TestWithParam<LoweringCase> {};

TEST_P(GraphFusionLowering, EachBackendLowersTheFusedSteps) {
    const LoweringCase& c = GetParam();
    const engine::Graph graph = c.build();
    const std::vector<engine::Shape> shapes = engine::inferShapes(graph, {});
    EXPECT_EQ(fusedList(graph), c.fused);
    for (const Lowering& lowering : builtLowerings())
        EXPECT_EQ(stepsOf(graph, shapes, lowering.choice), c.steps.at(lowering.name)) << lowering.name;
}

INSTANTIATE_TEST_SUITE_P(HandWritten, GraphFusionLowering, ::testing::ValuesIn(kLoweringCases),
                         [](const auto& info) { return std::string(info.param.name); });

engine::Graph shippedNetwork() {
    const std::vector<uint8_t> xml = pose_test::readFileBytes(pose_test::irXml());
    const std::vector<uint8_t> weights = pose_test::readFileBytes(pose_test::irBin());
    return engine::readIrGraph(reinterpret_cast<const char*>(xml.data()), xml.size(), weights.data(), weights.size());
}

// The fused node list of the shipped network, each step as its kind and the op kinds it takes, with how often it
// comes ("convolution with bias: Convolution + Eltwise + ReLU + FakeQuantize" 20 times).
std::map<std::string, int> stepPatterns(const engine::Graph& graph, const engine::FusedGraph& fused) {
    std::map<std::string, int> patterns;
    for (const FusedNode& step : fused.nodes) {
        std::string text = std::string(kindText(step.kind)) + (step.bias ? " with bias" : "") + ":";
        for (int member : step.members())
            text += (text.back() == ':' ? " " : " + ") + std::string(engine::opName(graph.nodes[size_t(member)].op));
        ++patterns[text];
    }
    return patterns;
}

// What a backend may name a step of its own after: the first node of a step (a convolution's or a pass's
// primitive, a layout change of its input), its last (an element-wise pass), and, when the backend computes it
// apart, the FakeQuantize at its end. Never a node inside.
std::set<std::string> stepNames(const engine::Graph& graph, const engine::FusedGraph& fused) {
    std::set<std::string> names;
    for (const FusedNode& step : fused.nodes)
        for (int node : {step.node, step.last()}) names.insert(graph.nodes[size_t(node)].name);
    for (int p : graph.parameters) names.insert(graph.nodes[size_t(p)].name);
    return names;
}

// OpenCV's layers of a step: each node's own, except the bias Add (the convolution's bias) and a ReLU before
// the FakeQuantize (computed by the FakeQuantize layer).
std::multiset<std::string> openCvLayers(const engine::Graph& graph, const engine::FusedGraph& fused) {
    std::multiset<std::string> layers;
    for (const FusedNode& step : fused.nodes) {
        const bool reluInQuantizer = step.fakeQuantize >= 0 && step.activation >= 0 &&
                                     graph.nodes[size_t(step.activation)].op == engine::OpId::ReLU;
        for (int member : step.members())
            if (member != step.biasAdd && !(reluInQuantizer && member == step.activation))
                layers.insert(graph.nodes[size_t(member)].name);
    }
    return layers;
}

TEST(GraphFusionOnTheShippedNetwork, FusedNodeListAndWhatEachBackendLowers) {
    const engine::Graph graph = shippedNetwork();
    const std::vector<engine::Shape> shapes = engine::inferShapes(graph, {});
    const engine::FusedGraph fused = engine::fuseGraph(graph, shapes);
    // Every convolution with its bias Add and what follows; the input's scaling and the residual sums as passes.
    const std::map<std::string, int> expected = {
        {"convolution with bias: Convolution + Eltwise", 2},
        {"convolution with bias: Convolution + Eltwise + Elu + FakeQuantize", 5},
        {"convolution with bias: Convolution + Eltwise + FakeQuantize", 2},
        {"convolution with bias: Convolution + Eltwise + ReLU + FakeQuantize", 35},
        {"convolution with bias: GroupConvolution + Eltwise + Elu + FakeQuantize", 3},
        {"convolution with bias: GroupConvolution + Eltwise + ReLU + FakeQuantize", 11},
        {"element-wise: Eltwise + Eltwise + FakeQuantize", 1},
        {"element-wise: Eltwise + FakeQuantize", 6},
        {"single: Concat", 1},
    };
    EXPECT_EQ(stepPatterns(graph, fused), expected);

    const std::set<std::string> allowed = stepNames(graph, fused);
    std::set<std::string> convolutionSteps, passes;
    for (const FusedNode& step : fused.nodes) {
        if (step.kind == FusedKind::Convolution) convolutionSteps.insert(graph.nodes[size_t(step.node)].name);
        if (step.kind == FusedKind::ElementWise) passes.insert(graph.nodes[size_t(step.last())].name);
    }
    for (const Lowering& lowering : builtLowerings()) {
        const Names steps = stepsOf(graph, shapes, lowering.choice);
        if (lowering.choice.kind == engine::BackendKind::OpenCV) {
            // Layers a convolution's asymmetric padding puts in front of it are named after it too.
            std::multiset<std::string> layers;
            for (const std::string& step : steps) {
                const std::string name = step.substr(0, step.rfind(' '));
                if (name.size() < 4 || name.compare(name.size() - 4, 4, "/pad") != 0) layers.insert(name);
            }
            EXPECT_EQ(layers, openCvLayers(graph, fused));
            continue;
        }
        // A convolution may run as several steps (the first half of its weights, one per input of a Concat),
        // each named after it with what it is in brackets.
        std::set<std::string> convolutions;
        std::multiset<std::string> elementWise;
        for (const std::string& step : steps) {
            const std::string name = step.substr(0, step.rfind(' ')), kind = step.substr(step.rfind(' ') + 1);
            const std::string node = name.substr(0, name.find(" ("));
            EXPECT_EQ(allowed.count(node), 1u) << lowering.name << ": " << node << " runs as a step of its own";
            if (kind == "convolution") convolutions.insert(node);
            if (kind == "element-wise" && passes.count(node)) elementWise.insert(node);
        }
        EXPECT_EQ(convolutions, convolutionSteps) << lowering.name;
        EXPECT_EQ(elementWise, std::multiset<std::string>(passes.begin(), passes.end())) << lowering.name;
    }
}
}  // namespace
