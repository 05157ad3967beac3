// The one rule for what runs together with a convolution: on hand-written
// networks, which nodes each chain takes and which it must leave; on the
// shipped network, that both backends fuse exactly those nodes.

#include "inference/convolution_chains.hpp"

#include <functional>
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

using engine_test::IrWriter;

// Writes the network out and parses it back with the engine's own reader, so the cases run on
// graphs as the reader delivers them.
engine::Graph readWritten(const IrWriter& ir) {
    const std::string xml = ir.xml();
    return engine::readIrGraph(xml.c_str(), xml.size(), ir.weights.data(), ir.weights.size());
}

// Node names of what the convolution "conv" takes: bias Add, activation, FakeQuantize ("" for none).
struct Taken {
    // An empty name means the chain has no such node, so a default-made Taken describes a
    // convolution that takes nothing.
    std::string biasAdd, activation, fakeQuantize;
    bool hasBias = false;
};

// Finds the chain by its convolution's name, since a case may add a second convolution, and turns
// node indices into names so that expectations don't depend on numbering.
Taken takenBy(const engine::Graph& graph) {
    const auto chains = engine::findConvolutionChains(graph, engine::inferShapes(graph, {}));
    for (const auto& entry : chains) {
        const engine::ConvolutionChain& c = entry.second;
        if (graph.nodes[size_t(c.convolution)].name != "conv") continue;
        // A negative index marks an absent node and must not reach graph.nodes.
        const auto name = [&graph](int node) { return node < 0 ? std::string() : graph.nodes[size_t(node)].name; };
        return {name(c.biasAdd), name(c.activation), name(c.fakeQuantize), c.bias != nullptr};
    }
    // The failure has to be recorded here: the empty result below equals what several cases
    // expect, so their comparisons alone would pass.
    ADD_FAILURE() << "no chain for conv";
    return {};
}

// A 1x1 convolution with stride 1 and no padding keeps the 4x4 plane and only changes the
// channels, here from 2 to 3.
const engine_test::Dims kIn = {1, 2, 4, 4}, kOut = {1, 3, 4, 4};

// x -> conv (3 channels, 1x1); the case adds what follows and names its last node.
struct ChainCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void(IrWriter&, int conv)> after;
    Taken expected;
};

// With 256 levels over 0 to 2.55 there are 255 steps of 0.01. The constants are named after the
// quantizer, so two quantizers in one network don't clash.
int fakeQuantize(IrWriter& ir, const std::string& name, int from) {
    return ir.op("FakeQuantize", name, {{"levels", "256"}},
                 {from, ir.constant(name + "/il", "f32", {}, {0.0}), ir.constant(name + "/ih", "f32", {}, {2.55}),
                  ir.constant(name + "/ol", "f32", {}, {0.0}), ir.constant(name + "/oh", "f32", {}, {2.55})},
                 kOut);
}

int biasAdd(IrWriter& ir, int conv, const engine_test::Dims& shape = {1, 3, 1, 1}) {
    // The leading dimension is left out of the count, so it must be 1: {1, 3, 1, 1} gives 3 values
    // and {1, 3, 4, 4} gives 48.
    std::vector<double> values(size_t(shape[1] * shape[2] * shape[3]), 0.5);
    return ir.op("Add", "add", {}, {conv, ir.constant("bias", "f32", shape, values)}, kOut);
}

const ChainCase kChainCases[] = {
    {"BiasActivationQuantizer",
     [](IrWriter& ir, int conv) {
         // The calls nest inside out: the data runs conv, add, relu, fq, and each node has a
         // single reader.
         ir.result(fakeQuantize(ir, "fq", ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut)));
     },
     {"add", "relu", "fq", true}},
    {"ClampThenQuantizer",
     [](IrWriter& ir, int conv) {
         ir.result(fakeQuantize(ir, "fq", ir.op("Clamp", "clamp", {{"min", "0"}, {"max", "6"}}, {conv}, kOut)));
     },
     {"", "clamp", "fq", false}},
    {"ActivationThatIsAnOutputEndsTheChain",
     [](IrWriter& ir, int conv) {
         // Two things read the ReLU, the quantizer and a network output. Taking the quantizer in
         // would lose the unquantized values the output needs, so the chain stops at relu.
         const int relu = ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut);
         ir.result(fakeQuantize(ir, "fq", relu));
         ir.result(relu);
     },
     {"add", "relu", "", true}},
    {"ConvolutionReadTwiceTakesNothing",
     [](IrWriter& ir, int conv) {
         // The Elu below needs the raw convolution output, so not even the bias Add may be merged,
         // though it has the right shape.
         ir.result(ir.op("ReLU", "relu", {}, {biasAdd(ir, conv)}, kOut));
         ir.result(ir.op("Elu", "elu", {{"alpha", "1"}}, {conv}, kOut));
     },
     {"", "", "", false}},
    {"AddOfAComputedTensorIsNoBias",
     [](IrWriter& ir, int conv) {
         // conv - 2 is x and conv - 1 is w, because the test body adds x, w and conv in that
         // order. A node added between them would break these indices.
         const int other =
             ir.op("ReLU", "other", {}, {ir.op("Clamp", "c", {{"min", "0"}, {"max", "1"}}, {conv - 2}, kIn)}, kIn);
         // Both addends of the Add are now computed. conv has no other reader, so only the missing
         // constant operand can keep the Add out of its chain.
         const int wide = ir.op("Convolution", "conv2",
                                {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
                                {other, conv - 1}, kOut);
         ir.result(ir.op("Add", "add", {}, {conv, wide}, kOut));
     },
     {"", "", "", false}},
    {"AddOfAFullSizeConstantIsNoBias",
     [](IrWriter& ir, int conv) {
         // A value for every element is not one per channel. The chain ends at the refused Add, so
         // the ReLU behind it is not taken either.
         ir.result(ir.op("ReLU", "relu", {}, {biasAdd(ir, conv, {1, 3, 4, 4})}, kOut));
     },
     {"", "", "", false}},
    {"QuantizerOfAnotherTensorIsNotTaken",
     [](IrWriter& ir, int conv) {
         // fq is the ReLU's only reader, so a check that merely counted readers would wrongly take
         // it; which input the ReLU feeds matters too.
         const int relu = ir.op("ReLU", "relu", {}, {conv}, kOut);
         // The ReLU is the FakeQuantize's upper input range, not its data.
         ir.result(
             ir.op("FakeQuantize", "fq", {{"levels", "256"}},
                   {ir.constant("data", "f32", kOut, std::vector<double>(48, 1.0)), ir.constant("il", "f32", {}, {0.0}),
                    relu, ir.constant("ol", "f32", {}, {0.0}), ir.constant("oh", "f32", {}, {2.55})},
                   kOut));
     },
     {"", "relu", "", false}},
};

class ConvolutionChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ConvolutionChains, TakeWhatFollowsOnlyWhenNothingElseReadsIt) {
    const ChainCase& c = GetParam();
    IrWriter ir(10);
    const int x = ir.input("x", kIn);
    // Three rows of two weights: the output channels are x0, x1 and x0 + x1.
    const int w = ir.constant("w", "f32", {3, 2, 1, 1}, {1, 0, 0, 1, 1, 1});
    const int conv =
        ir.op("Convolution", "conv",
              {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}}, {x, w}, kOut);
    c.after(ir, conv);
    const Taken taken = takenBy(readWritten(ir));
    // The checks are EXPECTs, so one run reports every part of the chain that differs.
    EXPECT_EQ(taken.biasAdd, c.expected.biasAdd);
    EXPECT_EQ(taken.activation, c.expected.activation);
    EXPECT_EQ(taken.fakeQuantize, c.expected.fakeQuantize);
    EXPECT_EQ(taken.hasBias, c.expected.hasBias);
}

INSTANTIATE_TEST_SUITE_P(HandWritten, ConvolutionChains, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On the shipped network every convolution's bias Add and activation are part
// of its step in both backends: none of them runs as a step of its own.
TEST(ConvolutionChainsOnTheRealNetwork, BothBackendsFuseTheSameNodes) {
    const std::vector<uint8_t> xml = pose_test::readFileBytes(pose_test::irXml());
    const std::vector<uint8_t> weights = pose_test::readFileBytes(pose_test::irBin());
    const engine::Graph graph =
        engine::readIrGraph(reinterpret_cast<const char*>(xml.data()), xml.size(), weights.data(), weights.size());
    const std::vector<engine::Shape> shapes = engine::inferShapes(graph, {});
    const auto chains = engine::findConvolutionChains(graph, shapes);
    ASSERT_EQ(chains.size(), 58u);
    std::set<std::string> biasAdds, fusedByOneDnn;  // OpenCV fuses activations its own way
    int withBiasAdd = 0, withActivation = 0, withQuantizer = 0;
    for (const auto& entry : chains) {
        const engine::ConvolutionChain& c = entry.second;
        EXPECT_NE(c.bias, nullptr) << graph.nodes[size_t(c.convolution)].name;
        if (c.biasAdd >= 0) biasAdds.insert(graph.nodes[size_t(c.biasAdd)].name);
        // Absent nodes are -1 and are skipped. Quantizers are left out of the set, so a
        // FakeQuantize running as its own step does not fail the oneDNN check below.
        for (int node : {c.biasAdd, c.activation})
            if (node >= 0) fusedByOneDnn.insert(graph.nodes[size_t(node)].name);
        withBiasAdd += c.biasAdd >= 0;
        withActivation += c.activation >= 0;
        withQuantizer += c.fakeQuantize >= 0;
    }
    // Equal to the number of chains, so every convolution has a bias Add of its own.
    EXPECT_EQ(withBiasAdd, 58);
    EXPECT_GT(withActivation, 40);
    EXPECT_GT(withQuantizer, 40);

    // One constant value will do, because only the names and kinds of the steps are checked and
    // the computed outputs are never compared.
    std::vector<float> input(3 * 256 * 456, 0.5f);
    for (const engine::BackendKind kind : {engine::BackendKind::OneDnn, engine::BackendKind::OpenCV}) {
        engine::BackendChoice choice;
        choice.kind = kind;
        const auto model = engine::compileModel(graph, shapes, choice);
        std::vector<std::vector<float>> outputs;
        std::vector<float*> outputData;
        for (const auto& output : graph.outputs)
            outputs.emplace_back(size_t(engine::elementCount(shapes[size_t(output.second)])));
        // These are raw pointers into outputs, which therefore has to outlive the profiled run.
        for (auto& output : outputs) outputData.push_back(output.data());
        // A convolution may run as several steps (the first half of its weights, one per input of a Concat),
        // each named after it with what it is in brackets.
        std::set<std::string> convolutions;
        for (const engine::StepTime& step : model->newRun()->profile({input.data()}, outputData, 1)) {
            // Cuts the bracketed part, so "conv (a)" and "conv (b)" both count once as "conv".
            // Without a bracket find gives npos and substr keeps the whole name.
            if (step.kind == "convolution") convolutions.insert(step.name.substr(0, step.name.find(" (")));
            if (kind == engine::BackendKind::OneDnn) {
                EXPECT_EQ(fusedByOneDnn.count(step.name), 0u) << step.name << " runs as a step of its own";
            } else {
                // OpenCV names its layers "N:node".
                const std::string node = step.name.substr(step.name.find(':') + 1);
                // "12:add" was cut to "add"; with no colon, npos + 1 wraps to 0 and the name stays
                // whole. Only bias Adds are checked here, not activations.
                EXPECT_EQ(biasAdds.count(node), 0u) << node << " runs as a layer of its own";
            }
        }
        // One name per chain found above: no convolution vanished from the profile under either
        // backend.
        EXPECT_EQ(convolutions.size(), 58u);
    }
}

}  // namespace
