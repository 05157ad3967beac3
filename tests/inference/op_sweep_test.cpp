// Sweeps of one op at a time over its window and padding rules (convolution,
// pooling) or its levels and ranges (FakeQuantize), on every backend, against
// the plain reference. The expected output shapes are written into the
// network, so a wrong shape rule fails at load and a wrong padding fails on
// the values.

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

#include "reference_network.hpp"

using namespace engine_test;

namespace {

// One convolution or pooling window: sizes as (height, width) pairs; pads are
// written into every network but used only with auto_pad "explicit".
struct WindowCase {
    // Index 0 is height and index 1 is width throughout.
    int64_t kernel[2], stride[2], dilation[2], padBegin[2], padEnd[2];
    const char* autoPad;
    const char* rounding;  // pooling only
};

std::string pair(const int64_t v[2]) { return std::to_string(v[0]) + "x" + std::to_string(v[1]); }

// Builds part of a gtest name, so it keeps to letters, digits and underscores and has to be
// unique. Pads appear when one is nonzero, beginnings first: begin (1,0) and end (0,1) with a 3x3
// kernel and stride 2 give k3x3_s2x2_d1x1_explicit_1001_floor. Without them the two same_upper
// convolutions with a 2x2 kernel and stride 1 would share a name.
std::string caseName(const WindowCase& c) {
    std::string name = "k" + pair(c.kernel) + "_s" + pair(c.stride) + "_d" + pair(c.dilation) + "_" + c.autoPad;
    if (c.padBegin[0] || c.padBegin[1] || c.padEnd[0] || c.padEnd[1])
        name += "_" + std::to_string(c.padBegin[0]) + std::to_string(c.padBegin[1]) + std::to_string(c.padEnd[0]) +
                std::to_string(c.padEnd[1]);
    return name + "_" + c.rounding;
}

// The comma form is for attributes; pair() is for test names, where a comma isn't allowed.
std::string list(const int64_t v[2]) { return std::to_string(v[0]) + "," + std::to_string(v[1]); }

// The pads each auto_pad mode stands for, worked out here on their own: "same"
// keeps ceil(size / stride) outputs and splits the padding needed for that;
// an odd cell goes to the end for same_upper and to the beginning for same_lower.
Window resolve(const WindowCase& c, const Dims& input) {
    Window g{};
    for (int i = 0; i < 2; ++i) {
        g.kernel[i] = c.kernel[i];
        g.stride[i] = c.stride[i];
        g.dilation[i] = c.dilation[i];
        const std::string mode = c.autoPad;
        if (mode == "explicit") {
            g.padBegin[i] = c.padBegin[i];
            g.padEnd[i] = c.padEnd[i];
            continue;
        }
        g.padBegin[i] = g.padEnd[i] = 0;
        // Listed pads are dropped here, even when nonzero.
        if (mode == "valid") continue;
        // Spatial sizes start at index 2 of the NCHW shape. The extent is that of the dilated
        // kernel: 3 cells with dilation 2 cover 5.
        const int64_t size = input[2 + size_t(i)], extent = (c.kernel[i] - 1) * c.dilation[i] + 1;
        const int64_t outputs = (size + c.stride[i] - 1) / c.stride[i];
        // Seven rows with kernel 4 and stride 2 keep 4 outputs, which need 3 * 2 + 4 - 7 = 3 extra
        // cells: same_upper puts 1 before and 2 after, same_lower the reverse. The max is for
        // kernels shorter than the stride, where the sum can go below zero: size 9, kernel 2,
        // stride 3 gives -1.
        const int64_t needed = std::max<int64_t>(0, (outputs - 1) * c.stride[i] + extent - size);
        const int64_t smaller = needed / 2, larger = needed - smaller;
        g.padBegin[i] = mode == "same_upper" ? smaller : larger;
        g.padEnd[i] = mode == "same_upper" ? larger : smaller;
    }
    return g;
}

// Writes the pads as listed, not as resolved, so the engine has to apply auto_pad on its own.
// Dilations are left out because pooling uses this too; the convolution test adds them.
Attributes windowAttributes(const WindowCase& c) {
    return {{"strides", list(c.stride)},
            {"pads_begin", list(c.padBegin)},
            {"pads_end", list(c.padEnd)},
            {"auto_pad", c.autoPad}};
}

// Rows and columns chosen odd and even, so that rounding and odd padding show.
const Dims kInput = {1, 3, 7, 8};

// Two cases list nonzero pads under valid and same_upper, where they must have no effect. The
// rounding is floor throughout and ends up in the test name alone.
const WindowCase kConvolutions[] = {
    {{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, "explicit", "floor"},
    {{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, "explicit", "floor"},
    {{3, 3}, {2, 2}, {1, 1}, {1, 0}, {0, 1}, "explicit", "floor"},
    {{3, 2}, {2, 1}, {1, 2}, {0, 1}, {2, 0}, "explicit", "floor"},
    {{3, 3}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, "explicit", "floor"},
    {{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "valid", "floor"},
    {{3, 3}, {3, 2}, {1, 1}, {0, 0}, {0, 0}, "valid", "floor"},
    {{3, 3}, {1, 1}, {2, 1}, {0, 0}, {0, 0}, "valid", "floor"},
    {{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, "valid", "floor"},
    {{2, 2}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, "same_upper", "floor"},
    {{2, 2}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, "same_upper", "floor"},
    {{2, 2}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, "same_lower", "floor"},
    {{4, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "same_upper", "floor"},
    {{4, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "same_lower", "floor"},
    {{3, 3}, {2, 2}, {2, 2}, {0, 0}, {0, 0}, "same_upper", "floor"},
    {{3, 3}, {2, 2}, {2, 2}, {0, 0}, {0, 0}, "same_lower", "floor"},
    {{2, 3}, {3, 2}, {1, 1}, {0, 0}, {0, 0}, "same_upper", "floor"},
    {{2, 3}, {3, 2}, {1, 1}, {0, 0}, {0, 0}, "same_lower", "floor"},
};

// Dilation stays 1, since it isn't written for pooling. A 2x2 window with stride 2 on 7 rows gives
// 3 outputs with floor and 4 with ceil. In the ceil case with end pads of 2, rounding up would
// give 4 columns, but the fourth window would start at 9, past the 8 real columns, so 3 remain;
// the third window down the rows starts at 6 and stays.
const WindowCase kPoolings[] = {
    {{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "explicit", "floor"},
    {{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "explicit", "ceil"},
    {{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, "explicit", "floor"},
    {{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, "explicit", "ceil"},
    {{3, 2}, {2, 3}, {1, 1}, {1, 0}, {0, 1}, "explicit", "ceil"},
    // The last window would start in the end padding: rounding up must drop it (columns).
    {{3, 3}, {3, 3}, {1, 1}, {0, 0}, {2, 2}, "explicit", "ceil"},
    {{3, 3}, {3, 3}, {1, 1}, {0, 0}, {2, 2}, "explicit", "floor"},
    {{3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "valid", "floor"},
    {{3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "valid", "ceil"},
    {{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, "valid", "ceil"},
    {{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "same_upper", "floor"},
    {{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, "same_lower", "floor"},
    {{3, 2}, {1, 2}, {1, 1}, {0, 0}, {0, 0}, "same_upper", "ceil"},
    {{3, 2}, {1, 2}, {1, 1}, {0, 0}, {0, 0}, "same_lower", "ceil"},
    {{4, 3}, {3, 3}, {1, 1}, {0, 0}, {0, 0}, "same_upper", "floor"},
    {{4, 3}, {3, 3}, {1, 1}, {0, 0}, {0, 0}, "same_lower", "floor"},
};

// With excludePad an average is divided by the number of real cells in the window instead of its
// full size.
struct PoolMethod {
    const char* name;
    const char* type;  // layer type
    bool excludePad;
};

const PoolMethod kPoolMethods[] = {
    {"max", "MaxPool", false}, {"avg", "AvgPool", false}, {"avg_exclude_pad", "AvgPool", true}};

class ConvolutionSweep : public ::testing::TestWithParam<std::tuple<WindowCase, Backend>> {};

TEST_P(ConvolutionSweep, MatchesThePlainReference) {
    const WindowCase& c = std::get<0>(GetParam());
    // A fixed seed gives the same weights in each run and for each backend.
    std::mt19937 rng(7);
    const int64_t outChannels = 4;
    std::vector<double> w = randomValues(rng, size_t(outChannels * kInput[1] * c.kernel[0] * c.kernel[1]), -1, 1);
    Window g = resolve(c, kInput);
    // The reference computes its own output size from the resolved window.
    Ref probe = convolve(Ref(kInput), w, {}, outChannels, 1, g);
    Built b(10, kInput);
    Attributes attrs = windowAttributes(c);
    attrs["dilations"] = list(c.dilation);
    int weights = b.ir.constant("w", "f32", {outChannels, kInput[1], c.kernel[0], c.kernel[1]}, w);
    // The probe was run just for its shape, which goes into the network as the expected output
    // shape.
    b.ir.result(b.ir.op("Convolution", "conv", attrs, {b.input, weights}, probe.shape));
    b.reference = [=](const Ref& in) { return std::map<std::string, Ref>{{"conv", convolve(in, w, {}, 4, 1, g)}}; };
    expectMatchesReference(b, std::get<1>(GetParam()), rng);
}

class PoolingSweep : public ::testing::TestWithParam<std::tuple<WindowCase, PoolMethod, Backend>> {};

TEST_P(PoolingSweep, MatchesThePlainReference) {
    const WindowCase& c = std::get<0>(GetParam());
    const PoolMethod& method = std::get<1>(GetParam());
    const bool max = std::string(method.type) == "MaxPool";
    const bool ceil = std::string(c.rounding) == "ceil";
    std::mt19937 rng(11);
    Window g = resolve(c, kInput);
    Ref probe = pooled(Ref(kInput), max, method.excludePad, g, ceil);
    Built b(10, kInput);
    Attributes attrs = windowAttributes(c);
    attrs["kernel"] = list(c.kernel);
    attrs["rounding_type"] = c.rounding;
    // MaxPool has no such attribute.
    if (!max) attrs["exclude-pad"] = method.excludePad ? "true" : "false";
    b.ir.result(b.ir.op(method.type, "pool", attrs, {b.input}, probe.shape));
    const bool exclude = method.excludePad;
    b.reference = [=](const Ref& in) {
        return std::map<std::string, Ref>{{"pool", pooled(in, max, exclude, g, ceil)}};
    };
    expectMatchesReference(b, std::get<2>(GetParam()), rng);
}

// FakeQuantize on its own and after a convolution (where a backend may fuse
// it), over levels and ranges: one range for all channels, or one per channel
// with an inverted output range among them.
struct QuantizeCase {
    const char* name;
    // Counts the values an output can take, so there are levels - 1 steps between the ends of the
    // range.
    int levels;
    bool perChannel;
};

const QuantizeCase kQuantizations[] = {
    {"levels2_single", 2, false},         {"levels3_per_channel", 3, true},         {"levels16_single", 16, false},
    {"levels16_per_channel", 16, true},   {"levels255_per_channel", 255, true},     {"levels256_single", 256, false},
    {"levels256_per_channel", 256, true}, {"levels65536_per_channel", 65536, true},
};

class FakeQuantizeSweep : public ::testing::TestWithParam<std::tuple<QuantizeCase, Backend>> {};

TEST_P(FakeQuantizeSweep, MatchesThePlainReference) {
    const QuantizeCase& q = std::get<0>(GetParam());
    std::mt19937 rng(23);
    const Dims shape = {1, 3, 5, 6};
    std::vector<double> il = {-2.0}, ih = {2.5}, ol = {-1.0}, oh = {3.0};
    // The second channel's output runs from 2 down to -2, so a larger input gives a smaller output
    // there. The third channel's input range starts at 0.
    if (q.perChannel) {
        il = {-2.0, -0.5, 0.0};
        ih = {2.5, 1.0, 3.0};
        ol = {-1.0, 2.0, 0.0};
        oh = {3.0, -2.0, 0.75};
    }
    // An empty shape makes each range constant a scalar; otherwise it has one value per channel
    // and broadcasts over rows and columns.
    const Dims rangeShape = q.perChannel ? Dims{1, 3, 1, 1} : Dims{};
    Built b(10, shape);
    IrWriter& ir = b.ir;
    // The arguments are evaluated first, and a braced list from left to right, so the four
    // constants are added before the op that takes their ids. The name prefix keeps the constants
    // of the two ops apart.
    auto fakeQuantizeOf = [&](const std::string& name, int from) {
        return ir.op(
            "FakeQuantize", name, {{"levels", std::to_string(q.levels)}},
            {from, ir.constant(name + "/il", "f32", rangeShape, il), ir.constant(name + "/ih", "f32", rangeShape, ih),
             ir.constant(name + "/ol", "f32", rangeShape, ol), ir.constant(name + "/oh", "f32", rangeShape, oh)},
            shape);
    };
    ir.result(fakeQuantizeOf("fq", b.input));
    std::vector<double> w = randomValues(rng, 9, -1, 1), bias = randomValues(rng, 3, -0.5, 0.5);
    int conv = ir.op("Convolution", "conv",
                     {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
                     {b.input, ir.constant("w", "f32", {3, 3, 1, 1}, w)}, shape);
    // The bias is a layer of its own here, while the reference takes it inside convolve().
    int add = ir.op("Add", "conv/bias", {}, {conv, ir.constant("b", "f32", {1, 3, 1, 1}, bias)}, shape);
    ir.result(fakeQuantizeOf("conv/fq", add));
    // The largest distance between neighbouring output values over the channels. With 3 levels per
    // channel the spans are 4, 4 and 0.75, so the step is 4 / 2 = 2. fabs is needed for the
    // channel whose output is inverted.
    double step = 0;
    for (size_t c = 0; c < ol.size(); ++c) step = std::max(step, std::fabs(oh[c] - ol[c]) / (q.levels - 1));
    b.gridStep["fq"] = b.gridStep["conv/fq"] = step;
    const int levels = q.levels;
    // Both outputs come from the same input: one quantized directly, one after the convolution and
    // bias.
    b.reference = [=](const Ref& in) {
        Ref c = convolve(in, w, bias, 3, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        return std::map<std::string, Ref>{{"fq", quantize(in, il, ih, ol, oh, levels)},
                                          {"conv/fq", quantize(c, il, ih, ol, oh, levels)}};
    };
    expectMatchesReference(b, std::get<1>(GetParam()), rng);
}

// Found by gtest through the parameter's namespace; without these a failing case would be printed
// as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << caseName(c); }
void PrintTo(const PoolMethod& m, std::ostream* os) { *os << m.name; }
void PrintTo(const QuantizeCase& q, std::ostream* os) { *os << q.name; }

// Runs 18 windows on each backend; the backend's name ends the test name, which keeps the runs
// distinct.
INSTANTIATE_TEST_SUITE_P(EveryBackend, ConvolutionSweep,
                         ::testing::Combine(::testing::ValuesIn(kConvolutions), ::testing::ValuesIn(kBackends)),
                         [](const ::testing::TestParamInfo<std::tuple<WindowCase, Backend>>& info) {
                             return caseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// Runs 16 windows by 3 pooling methods on each backend.
INSTANTIATE_TEST_SUITE_P(EveryBackend, PoolingSweep,
                         ::testing::Combine(::testing::ValuesIn(kPoolings), ::testing::ValuesIn(kPoolMethods),
                                            ::testing::ValuesIn(kBackends)),
                         [](const ::testing::TestParamInfo<std::tuple<WindowCase, PoolMethod, Backend>>& info) {
                             return caseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name + "_" +
                                    std::get<2>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(EveryBackend, FakeQuantizeSweep,
                         ::testing::Combine(::testing::ValuesIn(kQuantizations), ::testing::ValuesIn(kBackends)),
                         [](const ::testing::TestParamInfo<std::tuple<QuantizeCase, Backend>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
