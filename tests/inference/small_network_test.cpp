// Hand-written networks in both format versions, run through every backend
// and compared with a plain reference computed here in double precision.

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "instruction_set_cap.hpp"
#include "reference_network.hpp"

using namespace engine_test;

namespace {

// Builds small networks and checks that each backend gives the numbers a plain double-precision
// computation gives. A builder draws constants from the generator, writes the layers through
// IrWriter, and stores in `reference` a closure that repeats the same arithmetic on those
// constants. The parameterized test then draws the input from the same generator, runs the network
// and compares the outputs by name, so adding or moving a draw changes the constants after it and
// the input. Layers and closure must be edited together. The last tests check computed
// quantization ranges and the text of the int8 report instead of reference values.
struct Case {
    const char* name;
    // Called once per test with a freshly seeded generator, so the same case has the same
    // constants on each backend.
    std::function<Built(std::mt19937&)> build;
};

// The weights pass through i8 constant, Convert, FakeQuantize and Reshape before they reach the
// convolution. The two axes differ in stride, dilation and pads, so a mix-up of height and width
// shows. Height is (7 + 1 - 3) / 2 + 1 = 3, and width is (9 + 2 - 5) + 1 = 7, where dilation 2
// stretches the kernel to 5 cells.
Built groupedConvolutionWithInt8Weights(std::mt19937& rng) {
    Built b(10, {1, 4, 7, 9});
    IrWriter& ir = b.ir;
    const int x = b.input;
    // Six output channels, two inputs per group and a 3x3 kernel: 108 whole numbers that fit in
    // i8.
    std::vector<double> q = randomValues(rng, 6 * 2 * 3 * 3, -127, 127, true);
    std::vector<double> scale = randomValues(rng, 6, 0.001, 0.02);
    std::vector<double> bias = randomValues(rng, 6, -1, 1);
    // Weights stored as 8-bit integers, dequantized per output channel by a FakeQuantize.
    std::vector<double> outLow(6), outHigh(6);
    for (size_t c = 0; c < 6; ++c) {
        // The output ranges are stored as f16 below, so the reference must use the values after
        // rounding to half precision, not the drawn ones.
        outLow[c] = half(-127 * scale[c]);
        outHigh[c] = half(127 * scale[c]);
    }
    int wq = ir.constant("w/int8", "i8", {6, 2, 3, 3}, q);
    // Whole numbers up to 127 are exact in f16, so this conversion loses nothing.
    int wf = ir.op("Convert", "w/float", {{"destination_type", "f16"}}, {wq}, {6, 2, 3, 3});
    int wm =
        ir.op("FakeQuantize", "w/dequantized", {{"levels", "255"}},
              {wf, ir.constant("w/il", "f16", {}, {-127}), ir.constant("w/ih", "f16", {1}, {127}),
               ir.constant("w/ol", "f16", {6, 1, 1, 1}, outLow), ir.constant("w/oh", "f16", {6, 1, 1, 1}, outHigh)},
              {6, 2, 3, 3});
    // Splits [6,2,3,3] into 2 groups of 3 outputs with 2 inputs each. The element order stays the
    // same, so output channel g * 3 + k keeps its weights and the reference can go on reading them
    // as [6,2,3,3].
    int shape = ir.constant("w/shape", "i64", {5}, {2, 3, 2, 3, 3});
    int w = ir.op("Reshape", "w/grouped", {{"special_zero", "false"}}, {wm, shape}, {2, 3, 2, 3, 3});
    int conv = ir.op("GroupConvolution", "conv",
                     {{"strides", "2,1"}, {"dilations", "1,2"}, {"pads_begin", "1,0"}, {"pads_end", "0,2"}}, {x, w},
                     {1, 6, 3, 7});
    int bc = ir.constant("conv/bias", "f32", {1, 6, 1, 1}, bias);
    int add = ir.op("Add", "conv/add", {}, {conv, bc}, {1, 6, 3, 7});
    int out = ir.op("Elu", "act", {{"alpha", "0.7"}}, {add}, {1, 6, 3, 7});
    ir.result(out);
    std::vector<double> weights(q.size());
    // Each output channel owns 2 * 3 * 3 = 18 consecutive weights, so i / 18 picks its range:
    // element 20 belongs to channel 1.
    for (size_t i = 0; i < q.size(); ++i)
        weights[i] = fakeQuantize(q[i], -127, 127, outLow[i / 18], outHigh[i / 18], 255);
    // Captures by value, because the closure runs after this function has returned and its locals
    // are gone.
    b.reference = [=](const Ref& in) {
        // The fields are kernel, stride, dilation, leading pads and trailing pads, each as height
        // then width. They must repeat the attributes of the layer above.
        Window g{{3, 3}, {2, 1}, {1, 2}, {1, 0}, {0, 2}};
        Ref y = convolve(in, weights, bias, 6, 2, g);
        return std::map<std::string, Ref>{{"act", map(y, [](double v) { return elu(v, 0.7); })}};
    };
    return b;
}

// One quantized tensor feeds a max and an average pool; their concatenation is scaled, shifted and
// added to itself. Thus `cat` is read by two layers, and `maxPool` is both an inner tensor and a
// network output, so neither may be overwritten early.
Built depthwisePoolingConcat(std::mt19937& rng) {
    Built b(10, {1, 3, 9, 10});
    // Makes the test feed interleaved bytes from 0 to 255 instead of planar floats.
    b.u8Input = true;
    IrWriter& ir = b.ir;
    const int x = b.input;
    // Kept small because the input reaches 255: nine taps give at most 9 * 0.002 * 255 = 4.59,
    // which is near the quantization ranges that follow.
    std::vector<double> dw = randomValues(rng, 27, -0.002, 0.002);
    // Rounded before use in both places, since the constant is stored as f16 and the reference
    // captures this same vector.
    for (double& v : dw) v = half(v);
    std::vector<double> mul = randomValues(rng, 6, -2, 2);
    int w = ir.constant("dw/w", "f16", {3, 1, 1, 3, 3}, dw);
    int conv = ir.op("GroupConvolution", "dw",
                     {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "1,1"}, {"pads_end", "1,1"}}, {x, w},
                     {1, 3, 9, 10});
    int rectified = ir.op("ReLU", "relu", {}, {conv}, {1, 3, 9, 10});
    // Used as the input and the output high, so values keep their scale. With 11 levels the steps
    // are 0.05, 0.1 and 0.2 for the three channels.
    std::vector<double> ih = {0.5, 1.0, 2.0};
    int relu = ir.op("FakeQuantize", "relu/fq", {{"levels", "11"}},
                     {rectified, ir.constant("il", "f32", {}, {0.0}), ir.constant("ih", "f32", {1, 3, 1, 1}, ih),
                      ir.constant("ol", "f32", {}, {0.0}), ir.constant("oh", "f32", {1, 3, 1, 1}, ih)},
                     {1, 3, 9, 10});
    // Both axes give 5 windows: (9 + 2 - 3) / 2 + 1 = 5 and, rounded down, (10 + 2 - 3) / 2 + 1 =
    // 5.
    Attributes poolAttrs = {
        {"kernel", "3,3"}, {"strides", "2,2"}, {"pads_begin", "1,1"}, {"pads_end", "1,1"}, {"rounding_type", "floor"}};
    int maxPool = ir.op("MaxPool", "maxpool", poolAttrs, {relu}, {1, 3, 5, 5});
    // Added only after the max pool has been written, so that layer does not carry it. With it, a
    // corner window of the average divides by its 4 real cells, not by 9.
    poolAttrs["exclude-pad"] = "true";
    int avgPool = ir.op("AvgPool", "avgpool", poolAttrs, {relu}, {1, 3, 5, 5});
    int cat = ir.op("Concat", "concat", {{"axis", "1"}}, {maxPool, avgPool}, {1, 6, 5, 5});
    int m = ir.constant("mul/c", "f32", {1, 6, 1, 1}, mul);
    int scaled = ir.op("Multiply", "mul", {}, {cat, m}, {1, 6, 5, 5});
    int s = ir.constant("sub/c", "f32", {}, {0.25});
    int sub = ir.op("Subtract", "sub", {}, {scaled, s}, {1, 6, 5, 5});
    int sum = ir.op("Add", "sum", {}, {sub, cat}, {1, 6, 5, 5});
    ir.result(sum);
    ir.result(maxPool);
    b.reference = [=](const Ref& in) {
        Ref c = convolve(in, dw, {}, 3, 3, Window{{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
        // The ReLU is applied inside the quantize call; the order matches the layers, rectify
        // first and round second.
        c = quantize(map(c, [](double v) { return std::max(v, 0.0); }), {0.0}, ih, {0.0}, ih, 11);
        Window g{{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}};
        Ref mp = pooled(c, true, false, g);
        Ref cat = concat(mp, pooled(c, false, true, g));
        // Folds the Multiply and the Subtract layers into one step; 0.25 is the constant `s`.
        Ref scaled = channelwise(cat, mul, [](double a, double k) { return a * k - 0.25; });
        return std::map<std::string, Ref>{{"sum", zip(scaled, cat, std::plus<double>())}, {"maxpool", mp}};
    };
    return b;
}

// Covers ranges that differ per channel, output ranges unlike the input ranges, and range
// constants given as a scalar, as four ones and as one value per channel. Neither output has a
// gridStep entry, so both are compared to 1e-5 relative.
Built fakeQuantizePerChannel(std::mt19937& rng) {
    Built b(10, {1, 3, 5, 6});
    IrWriter& ir = b.ir;
    const int x = b.input;
    // The float input is drawn from -3 to 3, wider than each of these ranges, so values can be
    // clipped at both ends.
    std::vector<double> il = {-1.0, -0.5, 0.0}, ih = {1.0, 2.0, 0.8};
    std::vector<double> w = randomValues(rng, 12, -1, 1), bias = randomValues(rng, 4, -0.5, 0.5);
    // Zero does not always map to zero here. In channel 3 the low end is 0.2, so a rectified zero
    // falls below it and becomes 1. In channel 0 zero lies at 0.3 / 2.3 * 8 = 1.04 steps, rounds
    // to 1 and becomes 1 / 8 * 2 - 1 = -0.75.
    std::vector<double> il2 = {-0.3, 0.0, -0.1, 0.2}, ih2 = {2.0, 1.5, 3.0, 2.5}, ol2 = {-1, 0, 0, 1},
                        oh2 = {1, 2, 3, 4};
    // Seven levels from -2 to 3 lie 5 / 6 apart: -2, -1.17, -0.33, 0.5, 1.33, 2.17 and 3.
    int fq = ir.op("FakeQuantize", "fq", {{"levels", "7"}},
                   {x, ir.constant("il", "f32", {1, 3, 1, 1}, il), ir.constant("ih", "f32", {1, 3, 1, 1}, ih),
                    ir.constant("ol", "f16", {}, {-2.0}), ir.constant("oh", "f16", {1, 1, 1, 1}, {3.0})},
                   {1, 3, 5, 6});
    // Cuts inside the quantized range, so it changes only the outermost levels: -2 becomes -1.5
    // and 3 becomes 2.5.
    int clamp = ir.op("Clamp", "clamp", {{"min", "-1.5"}, {"max", "2.5"}}, {fq}, {1, 3, 5, 6});
    int conv = ir.op("Convolution", "conv",
                     {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
                     {clamp, ir.constant("w", "f32", {4, 3, 1, 1}, w)}, {1, 4, 5, 6});
    int add = ir.op("Add", "conv/bias", {}, {conv, ir.constant("b", "f32", {1, 4, 1, 1}, bias)}, {1, 4, 5, 6});
    int relu = ir.op("ReLU", "relu", {}, {add}, {1, 4, 5, 6});
    // Quantizing a convolution's rectified output: the step OpenCV may run inside the convolution.
    int fq2 = ir.op("FakeQuantize", "fq2", {{"levels", "9"}},
                    {relu, ir.constant("il2", "f32", {1, 4, 1, 1}, il2), ir.constant("ih2", "f32", {1, 4, 1, 1}, ih2),
                     ir.constant("ol2", "f32", {1, 4, 1, 1}, ol2), ir.constant("oh2", "f32", {1, 4, 1, 1}, oh2)},
                    {1, 4, 5, 6});
    ir.result(fq2);
    // Also an output although the Clamp consumes it, so its unclamped values must still be there
    // after the run.
    ir.result(fq);
    b.reference = [=](const Ref& in) {
        Ref q = quantize(in, il, ih, {-2.0}, {3.0}, 7);
        Ref c = map(q, [](double v) { return std::min(std::max(v, -1.5), 2.5); });
        // The bias goes straight into the convolution, which stands for the separate Add layer of
        // the network.
        c = convolve(c, w, bias, 4, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        c = map(c, [](double v) { return std::max(v, 0.0); });
        return std::map<std::string, Ref>{{"fq", q}, {"fq2", quantize(c, il2, ih2, ol2, oh2, 9)}};
    };
    return b;
}

// The version 7 form: group, kernel and output count are attributes, and weights and biases are
// blobs attached to the layer instead of constant inputs. The uneven pads give a 6x6 result from a
// 6x7 input: 6 + 1 + 1 - 3 + 1 = 6 rows and 7 + 0 + 1 - 3 + 1 = 6 columns.
Built v7GroupConvolutionAndPooling(std::mt19937& rng) {
    Built b(7, {1, 4, 6, 7});
    IrWriter& ir = b.ir;
    const int x = b.input;
    std::vector<double> w = randomValues(rng, 6 * 2 * 9, -0.5, 0.5), bias = randomValues(rng, 6, -1, 1);
    // Weights and biases are stored as f16, so the reference has to start from the rounded values.
    for (double& v : w) v = half(v);
    for (double& v : bias) v = half(v);
    int conv = ir.op("Convolution", "conv",
                     {{"group", "2"},
                      {"kernel", "3,3"},
                      {"output", "6"},
                      {"strides", "1,1"},
                      {"dilations", "1,1"},
                      {"pads_begin", "1,0"},
                      {"pads_end", "1,1"}},
                     {x}, {1, 6, 6, 6});
    ir.blob(conv, "weights", "f16", w);
    ir.blob(conv, "biases", "f16", bias);
    // A nonzero slope makes this a leaky ReLU: -2 becomes -0.2.
    int relu = ir.op("ReLU", "relu", {{"negative_slope", "0.1"}}, {conv}, {1, 6, 6, 6});
    // Its id is not kept and no result layer is written. No layer consumes the two pools, and the
    // test reads them as outputs by name.
    ir.op("Pooling", "maxpool",
          {{"pool-method", "max"},
           {"kernel", "2,2"},
           {"strides", "2,2"},
           {"pads_begin", "0,0"},
           {"pads_end", "0,0"},
           {"rounding_type", "floor"}},
          {relu}, {1, 6, 3, 3});
    // Padding counts here, so a corner window with 4 real cells still divides its sum by 9.
    ir.op("Pooling", "avgpool",
          {{"pool-method", "avg"},
           {"kernel", "3,3"},
           {"strides", "2,2"},
           {"pads_begin", "1,1"},
           {"pads_end", "1,1"},
           {"exclude-pad", "false"},
           {"rounding_type", "floor"}},
          {relu}, {1, 6, 3, 3});
    b.reference = [=](const Ref& in) {
        Ref c = convolve(in, w, bias, 6, 2, Window{{3, 3}, {1, 1}, {1, 1}, {1, 0}, {1, 1}});
        c = map(c, [](double v) { return v >= 0 ? v : 0.1 * v; });
        return std::map<std::string, Ref>{
            {"maxpool", pooled(c, true, false, Window{{2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}})},
            {"avgpool", pooled(c, false, false, Window{{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}})}};
    };
    return b;
}

// Two branches from the input, a per-channel scale and shift and a Power, meet in element-wise
// sum, product and maximum. The ScaleShift result is read by the sum, the product and the final
// Concat, so it has to stay intact until the end.
Built v7ScaleShiftEltwiseAndQuantization(std::mt19937& rng) {
    Built b(7, {1, 3, 4, 5});
    IrWriter& ir = b.ir;
    const int x = b.input;
    std::vector<double> scale = randomValues(rng, 3, -2, 2), shift = randomValues(rng, 3, -1, 1);
    Dims s = b.inputShape;
    int a = ir.op("ScaleShift", "scaleshift", {}, {x}, s);
    ir.blob(a, "weights", "f32", scale);
    ir.blob(a, "biases", "f32", shift);
    // Computes (shift + scale * x) ^ power, here (1 + 0.5 * x) squared: x = 2 gives 4.
    int p = ir.op("Power", "power", {{"power", "2"}, {"scale", "0.5"}, {"shift", "1"}}, {x}, s);
    int sum = ir.op("Eltwise", "sum", {{"operation", "sum"}}, {a, p}, s);
    int mul = ir.op("Eltwise", "mul", {{"operation", "mul"}}, {a, p}, s);
    int mx = ir.op("Eltwise", "max", {{"operation", "max"}}, {sum, mul}, s);
    int e = ir.op("elu", "elu", {{"alpha", "1.0"}}, {mx}, s);
    std::vector<double> il = {-0.5, -1.0, 0.0}, ih = {3.0, 4.0, 5.0};
    // Writes the range as a flat constant of three values and shapes it with a Reshape whose
    // target is an attribute, so the FakeQuantize gets its range through another layer and not
    // from a constant directly.
    auto perChannel = [&](const char* name, const std::vector<double>& v) {
        int c = ir.constant(std::string(name) + "/flat", "f32", {3}, v);
        return ir.op("Reshape", name, {{"dim", "1,3,1,1"}}, {c}, {1, 3, 1, 1});
    };
    // The output range 0 to 1 differs from the input ranges. In channel 1, from -1 to 4, an input
    // of 0 lies at 1 / 5 * 15 = 3 steps and gives 3 / 15 = 0.2.
    int q = ir.op("FakeQuantize", "fq", {{"levels", "16"}},
                  {e, perChannel("il", il), perChannel("ih", ih), ir.constant("ol", "f32", {1, 1, 1, 1}, {0.0}),
                   ir.constant("oh", "f32", {1, 1, 1, 1}, {1.0})},
                  s);
    // The quantized channels come first, then the raw ScaleShift channels; the reference
    // concatenates in the same order.
    ir.op("Concat", "concat", {{"axis", "1"}}, {q, a}, {1, 6, 4, 5});
    b.reference = [=](const Ref& in) {
        Ref ra = channelwise(in, scale, std::multiplies<double>());
        ra = channelwise(ra, shift, std::plus<double>());
        Ref rp = map(in, [](double v) { return (1 + 0.5 * v) * (1 + 0.5 * v); });
        Ref m = zip(zip(ra, rp, std::plus<double>()), zip(ra, rp, std::multiplies<double>()),
                    [](double u, double v) { return std::max(u, v); });
        Ref q = quantize(map(m, [](double v) { return elu(v, 1.0); }), il, ih, {0.0}, {1.0}, 16);
        return std::map<std::string, Ref>{{"concat", concat(q, ra)}};
    };
    return b;
}

// Weights stored as 8-bit integers and dequantized per output channel by a
// symmetric 255-level FakeQuantize, as a quantized network keeps them.
struct QuantizedWeights {
    // The id of the FakeQuantize layer, to be passed on as a convolution's weights or through a
    // Reshape first.
    int node;
    std::vector<double> values;  // what the FakeQuantize gives, in the order of `shape`
};

// Writes i8 constant, Convert and FakeQuantize, and returns the last id with the float weights for
// the reference. The first dimension of `shape` must be the number of output channels, also for
// depthwise weights such as {8, 1, 3, 3}, because each index of it gets its own scale.
QuantizedWeights quantizedWeights(IrWriter& ir, std::mt19937& rng, const std::string& name, const Dims& shape) {
    size_t count = 1;
    for (int64_t d : shape) count *= size_t(d);
    const int64_t oc = shape[0];
    std::vector<double> q = randomValues(rng, count, -127, 127, true),
                        step = randomValues(rng, size_t(oc), 0.002, 0.02);
    std::vector<double> low(static_cast<size_t>(oc)), high(static_cast<size_t>(oc));
    for (size_t c = 0; c < size_t(oc); ++c) {
        // With 255 levels over -127 to 127 one level is one integer, and an output range of the
        // same form makes it worth exactly `step`.
        low[c] = -127 * step[c];
        high[c] = 127 * step[c];
    }
    // One value per output channel and ones elsewhere, for example {8, 1, 1, 1}, so the range
    // broadcasts over the other dimensions.
    Dims rangeShape(shape.size(), 1);
    rangeShape[0] = oc;
    int wq = ir.constant(name + "/int8", "i8", shape, q);
    int wf = ir.op("Convert", name + "/float", {{"destination_type", "f32"}}, {wq}, shape);
    int node =
        ir.op("FakeQuantize", name, {{"levels", "255"}},
              {wf, ir.constant(name + "/il", "f32", {}, {-127}), ir.constant(name + "/ih", "f32", {}, {127}),
               ir.constant(name + "/ol", "f32", rangeShape, low), ir.constant(name + "/oh", "f32", rangeShape, high)},
              shape);
    QuantizedWeights w{node, std::vector<double>(count)};
    // Multiplying gives the same as the FakeQuantize: 64 with step 0.01 is level 191 of 254, and
    // 191 * 0.01 - 1.27 = 0.64. The divisor is the number of weights per output channel: for {8,
    // 3, 3, 3} it is 27, so element 30 uses step 1.
    for (size_t i = 0; i < count; ++i) w.values[i] = q[i] * step[i / (count / size_t(oc))];
    return w;
}

// An activation FakeQuantize with equal input and output ranges, 256 levels.
int activationFq(IrWriter& ir, const std::string& name, int from, const Dims& shape, const std::vector<double>& low,
                 const std::vector<double>& high) {
    // A single value becomes a scalar constant; otherwise there must be one value per channel,
    // placed on the channel axis. `high` takes the same shape, so it needs as many entries as
    // `low`.
    Dims rangeShape = low.size() == 1 ? Dims{} : Dims{1, int64_t(low.size()), 1, 1};
    return ir.op(
        "FakeQuantize", name, {{"levels", "256"}},
        {from, ir.constant(name + "/il", "f32", rangeShape, low), ir.constant(name + "/ih", "f32", rangeShape, high),
         ir.constant(name + "/ol", "f32", rangeShape, low), ir.constant(name + "/oh", "f32", rangeShape, high)},
        shape);
}

// Writes a convolution with stride 1 and equal pads, followed by an Add for the bias. For a
// grouped one the weights must already have the leading group dimension.
int convolution(IrWriter& ir, const std::string& name, int from, int weights, const Dims& outShape, int pad,
                const std::vector<double>& bias, bool grouped = false) {
    std::string p = std::to_string(pad) + "," + std::to_string(pad);
    int conv = ir.op(grouped ? "GroupConvolution" : "Convolution", name,
                     {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", p}, {"pads_end", p}}, {from, weights},
                     outShape);
    // Returns the id of the Add and not of the convolution, so the result is named `name` plus
    // "/bias"; an output map must use that name.
    return ir.op("Add", name + "/bias", {}, {conv, ir.constant(name + "/b", "f32", {1, outShape[1], 1, 1}, bias)},
                 outShape);
}

// Signed network input, unsigned and signed activations, per-channel weight
// scales, ELU before a FakeQuantize and a per-channel quantized output.
Built int8SignedUnsignedElu(std::mt19937& rng) {
    Built b(10, {1, 3, 8, 10});
    IrWriter& ir = b.ir;
    // The scales are the size of one step. With s0 the input range is -3.2 to 3.175, which covers
    // the drawn input of -3 to 3 without clipping.
    const double s0 = 0.025, s1 = 0.02, s2 = 0.015;
    std::vector<double> s3 = {0.01, 0.02, 0.015, 0.03, 0.012, 0.025};
    int q0 = activationFq(ir, "q0", b.input, {1, 3, 8, 10}, {-128 * s0}, {127 * s0});
    QuantizedWeights w1 = quantizedWeights(ir, rng, "w1", {8, 3, 3, 3});
    std::vector<double> b1 = randomValues(rng, 8, -0.5, 0.5), b2 = randomValues(rng, 8, -0.3, 0.3),
                        b3 = randomValues(rng, 6, -0.3, 0.3);
    int c1 = convolution(ir, "c1", q0, w1.node, {1, 8, 8, 10}, 1, b1);
    int r1 = ir.op("ReLU", "r1", {}, {c1}, {1, 8, 8, 10});
    // A range that starts at zero has no negative levels, so the tensor fits u8; one from -128 to
    // 127 steps, as in q0 and q2, fits s8.
    int q1 = activationFq(ir, "q1", r1, {1, 8, 8, 10}, {0.0}, {255 * s1});
    QuantizedWeights w2 = quantizedWeights(ir, rng, "w2", {8, 1, 3, 3});
    // The group dimension is added after the FakeQuantize, so the weight ranges still apply to the
    // eight output channels.
    int w2g = ir.op("Reshape", "w2/grouped", {{"special_zero", "false"}},
                    {w2.node, ir.constant("w2/shape", "i64", {5}, {8, 1, 1, 3, 3})}, {8, 1, 1, 3, 3});
    int c2 = convolution(ir, "c2", q1, w2g, {1, 8, 8, 10}, 1, b2, true);
    int e2 = ir.op("Elu", "e2", {{"alpha", "1.0"}}, {c2}, {1, 8, 8, 10});
    // An ELU with alpha 1 stays above -1, so about 67 of the 128 negative steps of 0.015 can be
    // reached.
    int q2 = activationFq(ir, "q2", e2, {1, 8, 8, 10}, {-128 * s2}, {127 * s2});
    QuantizedWeights w3 = quantizedWeights(ir, rng, "w3", {6, 8, 1, 1});
    int c3 = convolution(ir, "c3", q2, w3.node, {1, 6, 8, 10}, 0, b3);
    int r3 = ir.op("ReLU", "r3", {}, {c3}, {1, 6, 8, 10});
    std::vector<double> high3(6);
    for (size_t c = 0; c < 6; ++c) high3[c] = 255 * s3[c];
    int q3 = activationFq(ir, "q3", r3, {1, 6, 8, 10}, std::vector<double>(6, 0.0), high3);
    ir.result(q3);
    // One tolerance serves the whole output, so it has to be the largest channel step, 0.03. It
    // permits a single step of difference in at most a twentieth of the elements.
    b.gridStep["q3"] = *std::max_element(s3.begin(), s3.end());
    b.reference = [=](const Ref& in) {
        Ref x = quantize(in, {-128 * s0}, {127 * s0}, {-128 * s0}, {127 * s0}, 256);
        x = convolve(x, w1.values, b1, 8, 1, Window{{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
        x = quantize(map(x, [](double v) { return std::max(v, 0.0); }), {0.0}, {255 * s1}, {0.0}, {255 * s1}, 256);
        // Eight groups over eight channels leave one input channel per output, which is the
        // depthwise case.
        x = convolve(x, w2.values, b2, 8, 8, Window{{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
        x = quantize(map(x, [](double v) { return elu(v, 1.0); }), {-128 * s2}, {127 * s2}, {-128 * s2}, {127 * s2},
                     256);
        x = convolve(x, w3.values, b3, 6, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        x = quantize(map(x, [](double v) { return std::max(v, 0.0); }), std::vector<double>(6, 0.0), high3,
                     std::vector<double>(6, 0.0), high3, 256);
        return std::map<std::string, Ref>{{"q3", x}};
    };
    return b;
}

// A depthwise convolution whose input has per-channel ranges, a residual Add
// of two differently quantized tensors, and a Concat of them feeding a
// convolution with no FakeQuantize in front (int8: one convolution per part).
Built int8DepthwiseResidualConcat(std::mt19937& rng) {
    Built b(10, {1, 4, 6, 7});
    IrWriter& ir = b.ir;
    const Dims shape = {1, 4, 6, 7};
    // Different steps per channel on the depthwise input; each output channel reads one input
    // channel, so each has a single input scale.
    std::vector<double> sa = {0.01, 0.02, 0.005, 0.015};
    std::vector<double> highA(4);
    for (size_t c = 0; c < 4; ++c) highA[c] = 255 * sa[c];
    const double sb = 0.012, sc = 0.03, sd = 0.02, se = 0.025;
    // Feeds both qa and qb, so the residual branch starts from the rectified input before any
    // rounding.
    int relu = ir.op("ReLU", "relu", {}, {b.input}, shape);
    int qa = activationFq(ir, "qa", relu, shape, std::vector<double>(4, 0.0), highA);
    QuantizedWeights wd = quantizedWeights(ir, rng, "wd", {4, 1, 3, 3});
    int wdg = ir.op("Reshape", "wd/grouped", {{"special_zero", "false"}},
                    {wd.node, ir.constant("wd/shape", "i64", {5}, {4, 1, 1, 3, 3})}, {4, 1, 1, 3, 3});
    std::vector<double> bd = randomValues(rng, 4, -0.2, 0.2), be = randomValues(rng, 5, -0.2, 0.2),
                        bf = randomValues(rng, 3, -0.2, 0.2);
    int cd = convolution(ir, "cd", qa, wdg, shape, 1, bd, true);
    int rd = ir.op("ReLU", "rd", {}, {cd}, shape);
    int qd = activationFq(ir, "qd", rd, shape, {0.0}, {255 * sd});
    int qb = activationFq(ir, "qb", relu, shape, {0.0}, {255 * sb});
    // Adds a tensor with step 0.02 to one with step 0.012, so the sum lies on neither grid until
    // qc rounds it to steps of 0.03.
    int sum = ir.op("Add", "residual", {}, {qd, qb}, shape);
    int qc = activationFq(ir, "qc", sum, shape, {0.0}, {255 * sc});
    QuantizedWeights we = quantizedWeights(ir, rng, "we", {5, 4, 1, 1});
    int ce = convolution(ir, "ce", qc, we.node, {1, 5, 6, 7}, 0, be);
    int qe = activationFq(ir, "qe", ce, {1, 5, 6, 7}, {-128 * se}, {127 * se});
    // Reads the same two tensors as the residual Add, so both have to outlive it. The first four
    // channels have step 0.02 and the last four 0.012.
    int cat = ir.op("Concat", "concat", {{"axis", "1"}}, {qd, qb}, {1, 8, 6, 7});
    QuantizedWeights wf = quantizedWeights(ir, rng, "wf", {3, 8, 1, 1});
    int cf = convolution(ir, "cf", cat, wf.node, {1, 3, 6, 7}, 0, bf);
    ir.result(qe);
    ir.result(cf);
    b.gridStep["qe"] = se;
    // A step of either concatenated input moves the float result by at most that times the largest weight sum.
    double worst = 0;
    // Takes the largest sum of absolute weights over the three outputs. The kernel is 1x1, so
    // output o owns the 8 values from o * 8. Weights stay within 127 * 0.02 = 2.54, which caps the
    // bound at 8 * 2.54 * 0.02 = 0.41.
    for (size_t o = 0; o < 3; ++o) {
        double sumW = 0;
        for (size_t i = 0; i < 8; ++i) sumW += std::fabs(wf.values[o * 8 + i]);
        worst = std::max(worst, sumW * std::max(sd, sb));
    }
    // Keyed by the name of the Add layer. The output has 3 * 6 * 7 = 126 elements, so at most 126
    // / 20 = 6 may be off by more than the float tolerance.
    b.gridStep["cf/bias"] = worst;
    b.reference = [=](const Ref& in) {
        Ref r = map(in, [](double v) { return std::max(v, 0.0); });
        Ref a = quantize(r, std::vector<double>(4, 0.0), highA, std::vector<double>(4, 0.0), highA, 256);
        Ref d = convolve(a, wd.values, bd, 4, 4, Window{{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
        d = quantize(map(d, [](double v) { return std::max(v, 0.0); }), {0.0}, {255 * sd}, {0.0}, {255 * sd}, 256);
        Ref q = quantize(r, {0.0}, {255 * sb}, {0.0}, {255 * sb}, 256);
        // Sums the already rounded tensors and rounds again; using the unrounded ones would give
        // other values.
        Ref c = quantize(zip(d, q, std::plus<double>()), {0.0}, {255 * sc}, {0.0}, {255 * sc}, 256);
        Ref e = convolve(c, we.values, be, 5, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        e = quantize(e, {-128 * se}, {127 * se}, {-128 * se}, {127 * se}, 256);
        Ref f = convolve(concat(d, q), wf.values, bf, 3, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        return std::map<std::string, Ref>{{"qe", e}, {"cf/bias", f}};
    };
    return b;
}

// A FakeQuantize int8 cannot represent (16 levels) in front of one
// convolution, an exact one in front of the next.
Built int8WithUnrepresentableRange(std::mt19937& rng) {
    Built b(10, {1, 3, 5, 6});
    IrWriter& ir = b.ir;
    const Dims shape = {1, 3, 5, 6};
    const double s1 = 0.02, s2 = 0.03;
    // Sixteen levels from -2 to 2 are 4 / 15 = 0.267 apart, and zero would lie at 7.5 steps,
    // between two levels. The input reaches 3 in size, so it is also clipped here.
    int q0 = ir.op("FakeQuantize", "q16", {{"levels", "16"}},
                   {b.input, ir.constant("q16/il", "f32", {}, {-2.0}), ir.constant("q16/ih", "f32", {}, {2.0}),
                    ir.constant("q16/ol", "f32", {}, {-2.0}), ir.constant("q16/oh", "f32", {}, {2.0})},
                   shape);
    QuantizedWeights w1 = quantizedWeights(ir, rng, "w1", {4, 3, 3, 3});
    QuantizedWeights w2 = quantizedWeights(ir, rng, "w2", {2, 4, 1, 1});
    std::vector<double> b1 = randomValues(rng, 4, -0.2, 0.2), b2 = randomValues(rng, 2, -0.2, 0.2);
    int c1 = convolution(ir, "c1", q0, w1.node, {1, 4, 5, 6}, 1, b1);
    int r1 = ir.op("ReLU", "r1", {}, {c1}, {1, 4, 5, 6});
    // Has 256 levels from zero, so the second convolution can run in int8 although the first stays
    // in float. The report test below counts on this split of one and one.
    int q1 = activationFq(ir, "q1", r1, {1, 4, 5, 6}, {0.0}, {255 * s1});
    int c2 = convolution(ir, "c2", q1, w2.node, {1, 2, 5, 6}, 0, b2);
    int q2 = activationFq(ir, "q2", c2, {1, 2, 5, 6}, {-128 * s2}, {127 * s2});
    ir.result(q2);
    b.gridStep["q2"] = s2;
    b.reference = [=](const Ref& in) {
        Ref x = quantize(in, {-2.0}, {2.0}, {-2.0}, {2.0}, 16);
        x = convolve(x, w1.values, b1, 4, 1, Window{{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
        x = quantize(map(x, [](double v) { return std::max(v, 0.0); }), {0.0}, {255 * s1}, {0.0}, {255 * s1}, 256);
        x = convolve(x, w2.values, b2, 2, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        return std::map<std::string, Ref>{{"q2", quantize(x, {-128 * s2}, {127 * s2}, {-128 * s2}, {127 * s2}, 256)}};
    };
    return b;
}

// Float convolutions followed by a FakeQuantize whose levels do not make an
// int8 grid (16 levels, zero off the grid): once after a Clamp, once after an
// Elu with ranges per channel. Each runs the rounding as part of the convolution.
Built floatConvolutionsRoundToLevels(std::mt19937& rng) {
    Built b(10, {1, 3, 5, 6});
    IrWriter& ir = b.ir;
    const Dims shape = {1, 4, 5, 6};
    std::vector<double> w1 = randomValues(rng, 4 * 3 * 9, -0.5, 0.5), b1 = randomValues(rng, 4, -0.5, 0.5);
    std::vector<double> w2 = randomValues(rng, 4 * 4, -0.5, 0.5), b2 = randomValues(rng, 4, -0.5, 0.5);
    // The ranges are 2.0, 1.3, 2.7 and 1.5 wide, so with 16 levels the largest step is 2.7 / 15 =
    // 0.18.
    std::vector<double> il2 = {-0.9, -0.5, -0.7, -0.2}, ih2 = {1.1, 0.8, 2.0, 1.3};
    int c1 = convolution(ir, "c1", b.input, ir.constant("w1", "f32", {4, 3, 3, 3}, w1), shape, 1, b1);
    // Lies inside the range of q1, so the Clamp and not the rounding sets the limits: -1 rounds to
    // level 4, about -0.933, and 1.5 to level 13, about 1.467.
    int clamp = ir.op("Clamp", "clamp", {{"min", "-1"}, {"max", "1.5"}}, {c1}, shape);
    int q1 = ir.op("FakeQuantize", "q1", {{"levels", "16"}},
                   {clamp, ir.constant("q1/il", "f32", {}, {-2.0}), ir.constant("q1/ih", "f32", {}, {2.0}),
                    ir.constant("q1/ol", "f32", {}, {-2.0}), ir.constant("q1/oh", "f32", {}, {2.0})},
                   shape);
    int c2 = convolution(ir, "c2", q1, ir.constant("w2", "f32", {4, 4, 1, 1}, w2), shape, 0, b2);
    int e2 = ir.op("Elu", "e2", {{"alpha", "1.0"}}, {c2}, shape);
    // The output ranges equal the input ranges, so this only clips and rounds.
    int q2 = ir.op("FakeQuantize", "q2", {{"levels", "16"}},
                   {e2, ir.constant("q2/il", "f32", {1, 4, 1, 1}, il2), ir.constant("q2/ih", "f32", {1, 4, 1, 1}, ih2),
                    ir.constant("q2/ol", "f32", {1, 4, 1, 1}, il2), ir.constant("q2/oh", "f32", {1, 4, 1, 1}, ih2)},
                   shape);
    ir.result(q2);
    b.gridStep["q2"] = 2.7 / 15;  // the widest channel's step
    b.reference = [=](const Ref& in) {
        Ref x = convolve(in, w1, b1, 4, 1, Window{{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
        x = quantize(map(x, [](double v) { return std::min(std::max(v, -1.0), 1.5); }), {-2.0}, {2.0}, {-2.0}, {2.0},
                     16);
        x = convolve(x, w2, b2, 4, 1, Window{{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}});
        return std::map<std::string, Ref>{
            {"q2", quantize(map(x, [](double v) { return elu(v, 1.0); }), il2, ih2, il2, ih2, 16)}};
    };
    return b;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; a parameter pairs one network with one backend.
class SmallNetwork : public ::testing::TestWithParam<std::tuple<Case, Backend>> {};

TEST_P(SmallNetwork, MatchesThePlainReference) {
    // A non-empty reason means the requested instruction set cap cannot be met on this machine, so
    // the test is skipped and not failed.
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    // A fixed seed gives all backends the same network and input. The builder has to run first,
    // because the input is drawn from where it leaves the generator.
    std::mt19937 rng(1234);
    Built built = std::get<0>(GetParam()).build(rng);
    expectMatchesReference(built, std::get<1>(GetParam()), rng);
}

// Quantization ranges computed from the input (not constants) after an int8
// convolution: the FakeQuantize runs as the plain op, nothing is read as a constant.
TEST(Int8Network, ComputedRangesAfterAnInt8ConvolutionRun) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(99);
    Built b(10, {1, 3, 4, 5});
    IrWriter& ir = b.ir;
    const double s0 = 0.025;
    int q0 = activationFq(ir, "q0", b.input, {1, 3, 4, 5}, {-128 * s0}, {127 * s0});
    QuantizedWeights w1 = quantizedWeights(ir, rng, "w1", {3, 3, 1, 1});
    int c1 = convolution(ir, "c1", q0, w1.node, {1, 3, 4, 5}, 0, {0.1, 0.2, 0.3});
    // With the constant input of 0.5 used below, the range is 0.5 - 2 = -1.5 to 0.5 + 1 = 1.5 for
    // each element.
    int high = ir.op("Add", "high", {}, {b.input, ir.constant("one", "f32", {}, {1.0})}, {1, 3, 4, 5});
    int low = ir.op("Subtract", "low", {}, {b.input, ir.constant("two", "f32", {}, {2.0})}, {1, 3, 4, 5});
    // The same two tensors serve as input and output range, and they have the full shape of the
    // data, not one value per channel.
    int fq = ir.op("FakeQuantize", "fq", {{"levels", "256"}}, {c1, low, high, low, high}, {1, 3, 4, 5});
    ir.result(fq);
    Core core;
    Network network;
    Executable exe;
    Request request;
    // Picks oneDNN with int8 by position, so reordering kBackends changes what this test and the
    // report tests run.
    loadOn(kBackends[2], b, core, network, exe, request);
    // 1 * 3 * 4 * 5 = 60 elements. The vector has to live until the inference is done if the blob
    // only wraps its memory.
    std::vector<float> input(60, 0.5f);
    Blob blob = wrap(input.data(), input.size() * sizeof(float), FP32, NCHW, {1, 3, 4, 5});
    ASSERT_EQ(ie_infer_request_set_blob(request.get(), "data", blob.get()), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_infer(request.get()), OK) << ie_last_error();
    Blob out;
    ASSERT_EQ(ie_infer_request_get_blob(request.get(), "fq", out.out()), OK) << ie_last_error();
    // Checks only that the results respect the computed range, with a little room for float
    // rounding; it does not compare values.
    for (size_t i = 0; i < 60; ++i) {
        EXPECT_GE(dataOf(out.get())[i], -1.5f - 1e-5f) << i;
        EXPECT_LE(dataOf(out.get())[i], 1.5f + 1e-5f) << i;
    }
}

// What the engine reports of `built` loaded as int8 on oneDNN.
std::string int8ReportOf(const Built& built) {
    Core core;
    Network network;
    Executable exe;
    Request request;
    loadOn(kBackends[2], built, core, network, exe, request);
    // A fatal assertion inside loadOn returns only from loadOn, so the failure must be tested here
    // before the network is used.
    if (::testing::Test::HasFatalFailure()) return {};
    ie::Text text;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(ie_exec_network_get_report(exe.get(), text.out()), OK) << ie_last_error();
    return text.str();
}

// What the model check prints: a FakeQuantize int8 cannot represent leaves its
// convolution in float, and says so.
TEST(Int8Report, NamesTheConvolutionLeftInFloatAndWhy) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(1234);
    std::string report;
    // Stops the test if loading failed; otherwise the searches below would run on an empty report.
    ASSERT_NO_FATAL_FAILURE(report = int8ReportOf(int8WithUnrepresentableRange(rng)));
    EXPECT_NE(report.find("backend: onednn int8\n"), std::string::npos) << report;
    // c1 reads the 16-level q16 and stays in float; c2 reads the 256-level q1 and runs in int8.
    EXPECT_NE(report.find("convolutions: 1 int8, 1 float\n"), std::string::npos) << report;
    EXPECT_NE(report.find("layer 'c1' (Convolution): float: input is not quantised"), std::string::npos) << report;
    EXPECT_NE(report.find("layer 'q16' (FakeQuantize): float: levels other than 256"), std::string::npos) << report;
}

// Which instruction set the kernels use, and each int8 convolution that does
// not run as one plain kernel with its route. Without VNNI the kernels add
// pairs of u8 x s8 products in 16 bits with saturation: c1 and c3 read s8
// sources and have large weights of one sign side by side; the depthwise c2
// reads u8 and runs plain. With VNNI every convolution runs plain.
TEST(Int8Report, NamesTheInstructionSetAndEachRouteThatIsNotPlain) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(1234);
    std::string report;
    ASSERT_NO_FATAL_FAILURE(report = int8ReportOf(int8SignedUnsignedElu(rng)));
    const std::string::size_type at = report.find("instruction set: ");
    ASSERT_NE(at, std::string::npos) << report;
    // The label is 17 characters long, so this takes the text from after it to the end of that
    // line.
    const std::string isa = report.substr(at + 17, report.find('\n', at) - at - 17);
    // With a cap set, the engine has to report exactly that set, compared in lower case.
    if (!pose_test::instructionSetCap().empty()) EXPECT_EQ(isa, pose_test::lowerCase(pose_test::instructionSetCap()));
    // The VNNI, AMX and BF16 sets are recognised by their names; any other name is expected to
    // take the saturating route.
    const bool saturating = isa.find("vnni") == std::string::npos && isa.find("amx") == std::string::npos &&
                            isa.find("bf16") == std::string::npos;
    const std::string both = "int8: s8 source read as u8 with a zero point, weights run as two halves";
    for (const char* layer : {"c1", "c3"}) {
        const std::string line = std::string("layer '") + layer + "' (Convolution): " + both;
        // Comparing with `saturating` checks both directions: the line must be there without VNNI
        // and must be absent with it.
        EXPECT_EQ(report.find(line) != std::string::npos, saturating) << report;
    }
    EXPECT_EQ(report.find("layer 'c2'"), std::string::npos) << report;
    // Only a route line holds this text, so with VNNI no layer may have one.
    EXPECT_EQ(report.find(": int8: ") != std::string::npos, saturating) << report;
}

// Nine networks times the four entries of kBackends give 36 tests. A new builder runs only once it
// is listed here.
INSTANTIATE_TEST_SUITE_P(
    BothVersionsEveryBackend, SmallNetwork,
    ::testing::Combine(::testing::Values(Case{"v10_grouped_int8", groupedConvolutionWithInt8Weights},
                                         Case{"v10_depthwise_pool_concat", depthwisePoolingConcat},
                                         Case{"v10_fake_quantize", fakeQuantizePerChannel},
                                         Case{"v7_group_conv_pool", v7GroupConvolutionAndPooling},
                                         Case{"v7_scaleshift_eltwise_fq", v7ScaleShiftEltwiseAndQuantization},
                                         Case{"int8_signed_unsigned_elu", int8SignedUnsignedElu},
                                         Case{"int8_depthwise_residual_concat", int8DepthwiseResidualConcat},
                                         Case{"int8_unrepresentable_range", int8WithUnrepresentableRange},
                                         Case{"float_convolutions_round_to_levels", floatConvolutionsRoundToLevels}),
                       ::testing::ValuesIn(kBackends)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Backend>>& info) {
        // GoogleTest needs unique names made of letters, digits and underscores, for example
        // v10_fake_quantize_onednn_f32, so case and backend names must keep to those characters.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
