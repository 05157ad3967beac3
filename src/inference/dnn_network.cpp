/*
 * Lowers a shaped, fused graph into an OpenCV net and runs that net as one of the engine's model
 * backends. The compiler walks the fused steps in order, and each lowering reads the pins of its
 * inputs and writes a pin for its own node, so a producer has to be lowered before its consumers.
 * Constants never get a pin; they end up as layer blobs instead. The model compiles one net at
 * load and gives it to the first run, while later runs compile their own from the graph kept in
 * the model. A run then feeds inputs by name, forwards, and copies checked outputs into the
 * caller's buffers.
 */
#include "inference/dnn_network.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "inference/custom_layers.hpp"
#include "inference/fake_quantize.hpp"
#include "inference/graph_fusion.hpp"
#include "inference/graph_shapes.hpp"

namespace engine {

namespace {

// Where a node's value comes from in the net. Layer -1 means nothing computes it there, as for a
// constant; layer 0 is the net's own input layer, whose output k is the k-th graph parameter.
struct Pin {
    int layer = -1;
    int output = 0;
};

// Copies the values into a matrix that owns its memory, so the blob does not depend on the
// tensor's lifetime. A size list that does not match the number of values raises cv::Exception
// before anything is copied.
cv::Mat toMat(const Tensor& t, const std::vector<int>& sizes) {
    cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
    CV_Assert(m.total() == t.values.size());
    std::copy(t.values.begin(), t.values.end(), m.ptr<float>());
    return m;
}

std::vector<int> intShape(const Shape& s) { return std::vector<int>(s.begin(), s.end()); }

// Meant for one run() per object: the finished network is moved out at the end. The graph, shapes
// and fusion are held by reference and must outlive the compiler.
class Compiler {
public:
    Compiler(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion)
        : graph(graph), shapes(shapes), fusion(fusion), pins(graph.nodes.size()) {}

    CompiledNetwork run();

private:
    int add(const Node& node, const std::string& suffix, const std::string& type, cv::dnn::LayerParams& params,
            const std::vector<Pin>& inputs);
    Pin computed(const Node& node, size_t input) const;
    void convolution(size_t index, const Node& node);
    void pooling(size_t index, const Node& node);
    void eltwise(size_t index, const Node& node);
    void fakeQuantize(size_t index, const Node& node);
    void convert(size_t index, const Node& node);
    void relu(size_t index, const Node& node);
    void elu(size_t index, const Node& node);
    void clamp(size_t index, const Node& node);
    void power(size_t index, const Node& node);
    void concat(size_t index, const Node& node);
    void reshape(size_t index, const Node& node);
    // One node of a fused step: its own layers, or none when another layer of the step computes it.
    void lower(const FusedNode& step, int index);
    int absorbedActivation(const FusedNode& step) const;

    using Lowering = void (Compiler::*)(size_t index, const Node& node);
    // Serves both as the dispatch table of lower() and as the source of loweredOps(), so the
    // reported operations match what can be dispatched. It is filled during static initialisation,
    // so another file's static initialiser must not rely on it.
    static const std::map<OpId, Lowering> kLowerings;

public:
    static std::vector<OpId> loweredOps() { return opsOf(kLowerings); }

private:
    const Graph& graph;
    const std::vector<Shape>& shapes;
    const FusedGraph& fusion;
    CompiledNetwork result;
    // Indexed by graph node, not by OpenCV layer id. Several nodes may hold the same pin, as a
    // convolution and its bias addition do.
    std::vector<Pin> pins;
    // Keyed by OpenCV layer id. The input layer, id 0, has no entry here, which is why run()
    // treats it apart.
    std::map<int, std::string> layerNames;
    int unique = 0;
};

// Adds one layer and connects inputs[i] to its input slot i, so the order of the vector is the
// order of the operands. The number in front makes names unique: a fourth layer, made for node
// "conv1" with suffix "/pad", is called "3:conv1/pad".
int Compiler::add(const Node& node, const std::string& suffix, const std::string& type, cv::dnn::LayerParams& params,
                  const std::vector<Pin>& inputs) {
    // OpenCV needs unique names; the description may repeat them.
    std::string name = std::to_string(unique++) + ":" + node.name + suffix;
    params.name = name;
    params.type = type;
    int id = result.net.addLayer(name, type, params);
    if (id < 0) fail(node, "OpenCV refused the layer", GENERAL_ERROR);
    // run() needs the name again, because forward() is asked for outputs by layer name while pins
    // carry only ids.
    layerNames[id] = name;
    for (size_t i = 0; i < inputs.size(); ++i)
        result.net.connect(inputs[i].layer, inputs[i].output, id, static_cast<int>(i));
    return id;
}

// Gives the pin of a node's input and refuses one without a pin. That covers constants, and also a
// ReLU absorbed into a FakeQuantize, which has no layer to read from. An input index beyond the
// node's list throws std::out_of_range.
Pin Compiler::computed(const Node& node, size_t input) const {
    int producer = node.inputs.at(input);
    if (pins[producer].layer < 0)
        fail(node, "input " + std::to_string(input) + " must be computed, not constant", NOT_IMPLEMENTED);
    return pins[producer];
}

// A ReLU and the FakeQuantize after it are one layer, which OpenCV can then
// run inside the convolution before it; -1 when the step has no such pair.
int Compiler::absorbedActivation(const FusedNode& step) const {
    const bool pair = step.fakeQuantize >= 0 && step.activation >= 0;
    return pair && graph.nodes[size_t(step.activation)].op == OpId::ReLU ? step.activation : -1;
}

void Compiler::lower(const FusedNode& step, int index) {
    const Node& node = graph.nodes[size_t(index)];
    const size_t rank = shapes[size_t(index)].size();
    // The check comes before the shortcuts below, so it also covers members that get no layer of
    // their own.
    if (rank < 2 || rank > 4)
        fail(node, "computed tensors must have rank 2 to 4, not " + shapeText(shapes[size_t(index)]), NOT_IMPLEMENTED);
    if (index == step.biasAdd) {
        // Consumers of the addition now read the convolution's output directly. This copies the
        // pin as it stands, so the step has to list the convolution before its bias addition.
        pins[size_t(index)] = pins[size_t(step.node)];  // its constant is the convolution's bias
        return;
    }
    // Its pin stays at -1, and fakeQuantize() reaches past it to the activation's own input.
    if (index == absorbedActivation(step)) return;
    auto lowering = kLowerings.find(node.op);
    if (lowering == kLowerings.end()) fail(node, "unsupported operation", NOT_IMPLEMENTED);
    (this->*lowering->second)(size_t(index), node);
}

void Compiler::convolution(size_t index, const Node& node) {
    const Node& weightsNode = graph.nodes[node.inputs.at(1)];
    if (!weightsNode.value) fail(node, "weights must be constant", NOT_IMPLEMENTED);
    const Shape& in = shapes[node.inputs[0]];
    const Shape& w = weightsNode.value->shape;
    WindowGeometry g = convolutionGeometry(node, in, w);
    // Grouped weights carry the group count as their first dimension, whereas a plain convolution
    // takes it from the attribute. OpenCV wants four dimensions, so the first two are merged: {32,
    // 1, 1, 3, 3} gives group 32 and a blob of {32, 1, 3, 3}.
    int64_t group = node.op == OpId::GroupConvolution ? w[0] : integerAttribute(node, "group", 1);
    int64_t outChannels = shapes[index][1];
    Shape w4 = node.op == OpId::GroupConvolution ? Shape{w[0] * w[1], w[2], w[3], w[4]} : w;

    Pin input = computed(node, 0);
    bool symmetric = g.padBegin[0] == g.padEnd[0] && g.padBegin[1] == g.padEnd[1];
    if (!symmetric) {
        // OpenCV's convolution takes only symmetric padding.
        cv::dnn::LayerParams pad;
        // Begin and end pairs for batch, channels, height and width. Once this layer has padded
        // the input, the convolution itself must get zero padding, or the border would be counted
        // twice.
        std::vector<int> paddings = {
            0, 0, 0, 0, int(g.padBegin[0]), int(g.padEnd[0]), int(g.padBegin[1]), int(g.padEnd[1])};
        pad.set("paddings", cv::dnn::DictValue::arrayInt(paddings.data(), static_cast<int>(paddings.size())));
        pad.set("value", 0.f);
        input = {add(node, "/pad", "Padding", pad, {input}), 0};
    }
    cv::dnn::LayerParams p;
    p.set("kernel_h", int(g.kernel[0]));
    p.set("kernel_w", int(g.kernel[1]));
    p.set("stride_h", int(g.stride[0]));
    p.set("stride_w", int(g.stride[1]));
    p.set("dilation_h", int(g.dilation[0]));
    p.set("dilation_w", int(g.dilation[1]));
    p.set("pad_h", symmetric ? int(g.padBegin[0]) : 0);
    p.set("pad_w", symmetric ? int(g.padBegin[1]) : 0);
    p.set("num_output", int(outChannels));
    p.set("group", int(group));
    p.blobs.push_back(toMat(*weightsNode.value, intShape(w4)));
    // The bias comes from the fused step rather than from the node's inputs; lower() emits no
    // layer for the addition it was taken from.
    const Tensor* bias = fusion.of(static_cast<int>(index)).bias;
    p.set("bias_term", bias != nullptr);
    if (bias) {
        if (!perChannel(bias->shape, shapes[index]))
            fail(node, "bias " + shapeText(bias->shape) + " is not per channel", PARAMETER_MISMATCH);
        cv::Mat b(1, int(outChannels), CV_32F);
        // A single value is spread over the output channels: one value of 0.5 with three channels
        // becomes 0.5, 0.5, 0.5.
        for (int c = 0; c < outChannels; ++c) b.at<float>(c) = bias->values[bias->values.size() == 1 ? 0 : c];
        p.blobs.push_back(b);
    }
    pins[index] = {add(node, "", "Convolution", p, {input}), 0};
}

void Compiler::pooling(size_t index, const Node& node) {
    WindowGeometry g = poolingGeometry(node, shapes[node.inputs[0]]);
    std::string method = attribute(node, "method", "max");
    if (method != "max" && method != "avg") fail(node, "unknown pooling method \"" + method + "\"", NOT_IMPLEMENTED);
    cv::dnn::LayerParams p;
    p.set("pool", method == "max" ? "max" : "ave");
    p.set("kernel_h", int(g.kernel[0]));
    p.set("kernel_w", int(g.kernel[1]));
    p.set("stride_h", int(g.stride[0]));
    p.set("stride_w", int(g.stride[1]));
    // OpenCV rounds up on both axes or on neither, and keeps a last window that
    // starts in the end padding. Rounding up is asked for only where it adds a
    // window; on the other axis the end padding is trimmed to what the whole
    // windows cover, which changes no value, so that rounding up adds none there.
    const Shape& in = shapes[node.inputs[0]];
    int64_t span[2], padEnd[2] = {g.padEnd[0], g.padEnd[1]};
    bool roundUp = false;
    for (int i = 0; i < 2; ++i) {
        // The distance the window can travel, so span / stride + 1 is the count when rounding
        // down. With input 6, kernel 3, stride 2 and no padding the span is 3, giving 2 windows;
        // an expected output of 3 therefore needs rounding up.
        span[i] = in[2 + size_t(i)] + g.padBegin[i] + g.padEnd[i] - g.kernel[i];
        roundUp = roundUp || g.out[i] != span[i] / g.stride[i] + 1;
    }
    for (int i = 0; i < 2 && roundUp; ++i) {
        if (g.out[i] != span[i] / g.stride[i] + 1) continue;
        // Removes the remainder that rounding up would turn into another window. With input 5, end
        // padding 1, kernel 3, stride 2 and an output of 2, the span is 3 and its remainder 1, so
        // the end padding drops to 0. With input 6 and no padding it would become -1, and the node
        // is refused.
        padEnd[i] -= span[i] % g.stride[i];
        if (padEnd[i] < 0) fail(node, "this rounding and padding cannot be expressed for OpenCV", NOT_IMPLEMENTED);
    }
    p.set("pad_t", int(g.padBegin[0]));
    p.set("pad_b", int(padEnd[0]));
    p.set("pad_l", int(g.padBegin[1]));
    p.set("pad_r", int(padEnd[1]));
    p.set("ceil_mode", roundUp);
    std::string exclude = attribute(node, "exclude-pad", "false");
    // The two flags have opposite senses: OpenCV's asks whether padded cells count in the
    // average's divisor, while exclude-pad asks to leave them out. Without the attribute they are
    // counted.
    p.set("ave_pool_padded_area", !(exclude == "true" || exclude == "True" || exclude == "1"));
    pins[index] = {add(node, "", "Pooling", p, {computed(node, 0)}), 0};
}

// Takes one of two routes: a computed operand with a constant goes to the engine's own
// broadcasting layer, while computed operands alone go to OpenCV's Eltwise and must share one
// shape.
void Compiler::eltwise(size_t index, const Node& node) {
    std::string op = attribute(node, "operation", "sum");
    std::vector<Pin> inputs;
    int constant = -1;
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        if (graph.nodes[node.inputs[i]].value) {
            constant = static_cast<int>(i);
        } else {
            inputs.push_back(pins[node.inputs[i]]);
        }
    }
    if (constant >= 0) {
        if (node.inputs.size() != 2) fail(node, "a constant operand needs exactly two inputs", NOT_IMPLEMENTED);
        const Tensor& c = *graph.nodes[node.inputs[constant]].value;
        const Shape& out = shapes[index];
        const Shape& in = shapes[node.inputs[1 - constant]];
        // The result takes the computed operand's shape, so only the constant may be broadcast.
        if (in != out)
            fail(node, "the constant may not enlarge the computed operand " + shapeText(in), NOT_IMPLEMENTED);
        // Numpy aligns shapes from the right, so ones are put in front: against an output of {1,
        // 64, 56, 56}, a constant of {64, 1, 1} becomes {1, 64, 1, 1}. The constant's rank must
        // not exceed the output's, since the difference is unsigned.
        Shape aligned(out.size() - c.shape.size(), 1);
        aligned.insert(aligned.end(), c.shape.begin(), c.shape.end());
        cv::dnn::LayerParams p;
        // Only the computed operand is connected, so the operand order would be lost. For 1 - x
        // the constant is input 0 and the operation becomes rsub; x - 1 stays sub.
        p.set("operation", op == "sub" && constant == 0 ? "rsub" : op);
        p.blobs.push_back(toMat(c, intShape(aligned)));
        pins[index] = {add(node, "", kConstBinaryLayer, p, inputs), 0};
        return;
    }
    for (int input : node.inputs)
        if (shapes[input] != shapes[index])
            fail(node,
                 "operands of different shapes " + shapeText(shapes[input]) + " and " + shapeText(shapes[index]) +
                     " are not supported",
                 NOT_IMPLEMENTED);
    cv::dnn::LayerParams p;
    if (op == "sub") {
        if (inputs.size() != 2) fail(node, "subtraction takes two inputs", NOT_IMPLEMENTED);
        // Subtraction is expressed as a weighted sum: for 5 and 3, 1 * 5 + -1 * 3 = 2. The pins
        // keep the node's input order, which decides the sign.
        std::vector<double> coeff = {1.0, -1.0};
        p.set("operation", "sum");
        p.set("coeff", cv::dnn::DictValue::arrayReal(coeff.data(), 2));
    } else {
        p.set("operation", op);
    }
    pins[index] = {add(node, "", "Eltwise", p, inputs), 0};
}

// Gathers four constant ranges as blobs in the order of inputs 1 to 4, which is the order the
// layer expects, and takes over a preceding ReLU when the step has absorbed one.
void Compiler::fakeQuantize(size_t index, const Node& node) {
    const Shape& shape = shapes[index];
    int64_t channels = shape.size() > 1 ? shape[1] : 1;
    cv::dnn::LayerParams p;
    int source = node.inputs[0];
    // Without an absorbed ReLU the right side is -1, which matches no node index, so relu_slope is
    // left unset. When it matches, the layer applies the slope itself and is wired to the ReLU's
    // input; otherwise it would depend on a node that has no pin.
    if (source == absorbedActivation(fusion.of(static_cast<int>(index)))) {
        p.set("relu_slope", static_cast<float>(numberAttribute(graph.nodes[source], "negative_slope", 0.0)));
        source = graph.nodes[source].inputs[0];
    }
    p.set("levels", int(fakeQuantizeLevels(node)));
    for (size_t i = 1; i < 5; ++i) {
        const TensorPtr& range = graph.nodes[node.inputs[i]].value;
        if (!range) fail(node, "quantization ranges must be constant", NOT_IMPLEMENTED);
        if (!perChannel(range->shape, shape))
            fail(node, "ranges " + shapeText(range->shape) + " must be per channel", NOT_IMPLEMENTED);
        cv::Mat m(1, range->values.size() == 1 ? 1 : int(channels), CV_32F);
        std::copy(range->values.begin(), range->values.end(), m.ptr<float>());
        p.blobs.push_back(m);
    }
    // Mixed single and per-channel ranges: spread the single ones.
    size_t most = 1;
    for (const cv::Mat& m : p.blobs) most = std::max(most, m.total());
    // For example, with a 1 x 1 input range and a 1 x 64 output range, the single value is
    // repeated 64 times so that the four blobs have equal length.
    for (cv::Mat& m : p.blobs)
        if (m.total() != most) m = cv::Mat(1, int(most), CV_32F, cv::Scalar(m.at<float>(0)));
    // Checked here rather than through computed(), because the source may be the absorbed ReLU's
    // input and not an input of this node.
    if (pins[source].layer < 0) fail(node, "input 0 must be computed, not constant", NOT_IMPLEMENTED);
    pins[index] = {add(node, "", kFakeQuantizeLayer, p, {pins[source]}), 0};
}

void Compiler::convert(size_t index, const Node& node) {
    std::string to = attribute(node, "destination_type", "f32");
    if (to != "f32" && to != "f16") fail(node, "conversion of computed values to " + to, NOT_IMPLEMENTED);
    cv::dnn::LayerParams p;
    // Both accepted types become a pass-through: values stay 32-bit floats, and f16 does not round
    // them.
    pins[index] = {add(node, "", "Identity", p, {computed(node, 0)}), 0};
}

void Compiler::relu(size_t index, const Node& node) {
    cv::dnn::LayerParams p;
    p.set("negative_slope", static_cast<float>(numberAttribute(node, "negative_slope", 0.0)));
    pins[index] = {add(node, "", "ReLU", p, {computed(node, 0)}), 0};
}

void Compiler::elu(size_t index, const Node& node) {
    cv::dnn::LayerParams p;
    p.set("alpha", static_cast<float>(numberAttribute(node, "alpha", 1.0)));
    pins[index] = {add(node, "", "ELU", p, {computed(node, 0)}), 0};
}

void Compiler::clamp(size_t index, const Node& node) {
    double lo = numberAttribute(node, "min", 0.0), hi = numberAttribute(node, "max", 0.0);
    if (lo > hi) fail(node, "min is above max", PARAMETER_MISMATCH);
    cv::dnn::LayerParams p;
    p.set("min_value", static_cast<float>(lo));
    p.set("max_value", static_cast<float>(hi));
    // OpenCV's ReLU6 takes its bounds as parameters, so it can do a clamp to other limits than 0
    // and 6.
    pins[index] = {add(node, "", "ReLU6", p, {computed(node, 0)}), 0};
}

// OpenCV computes (scale * x + shift) ^ power: with scale 3, shift 1 and power 2, an x of 2 gives
// 49.
void Compiler::power(size_t index, const Node& node) {
    cv::dnn::LayerParams p;
    p.set("power", static_cast<float>(numberAttribute(node, "power", 1.0)));
    p.set("scale", static_cast<float>(numberAttribute(node, "scale", 1.0)));
    p.set("shift", static_cast<float>(numberAttribute(node, "shift", 0.0)));
    pins[index] = {add(node, "", "Power", p, {computed(node, 0)}), 0};
}

// Unlike eltwise(), this has no route for constants: a single constant operand makes the node
// fail.
void Compiler::concat(size_t index, const Node& node) {
    std::vector<Pin> inputs;
    for (size_t i = 0; i < node.inputs.size(); ++i) inputs.push_back(computed(node, i));
    cv::dnn::LayerParams p;
    p.set("axis", int(normaliseAxis(node, integerAttribute(node, "axis", 1), shapes[index].size())));
    pins[index] = {add(node, "", "Concat", p, inputs), 0};
}

// The target comes from the inferred output shape, batch dimension included, so the node's own
// shape operand is not read and the net is tied to these sizes.
void Compiler::reshape(size_t index, const Node& node) {
    std::vector<int> dims = intShape(shapes[index]);
    cv::dnn::LayerParams p;
    p.set("dim", cv::dnn::DictValue::arrayInt(dims.data(), static_cast<int>(dims.size())));
    pins[index] = {add(node, "", "Reshape", p, {computed(node, 0)}), 0};
}

// How each computed op kind of the op table becomes OpenCV layers.
const std::map<OpId, Compiler::Lowering> Compiler::kLowerings = {
    {OpId::Convert, &Compiler::convert},
    {OpId::FakeQuantize, &Compiler::fakeQuantize},
    {OpId::Convolution, &Compiler::convolution},
    {OpId::GroupConvolution, &Compiler::convolution},
    {OpId::Pooling, &Compiler::pooling},
    {OpId::Eltwise, &Compiler::eltwise},
    {OpId::ReLU, &Compiler::relu},
    {OpId::Elu, &Compiler::elu},
    {OpId::Clamp, &Compiler::clamp},
    {OpId::Power, &Compiler::power},
    {OpId::Concat, &Compiler::concat},
    {OpId::Reshape, &Compiler::reshape},
};

// Registers the custom types before a layer can use them, gives the parameters their pins, lowers
// the steps and finally resolves the outputs. Parameters come before the steps because the first
// lowerings already read their pins.
CompiledNetwork Compiler::run() {
    registerCustomLayers();

    std::vector<cv::String> inputNames;
    for (size_t k = 0; k < graph.parameters.size(); ++k) {
        const Node& node = graph.nodes[graph.parameters[k]];
        inputNames.push_back(node.name);
        result.inputNames.push_back(node.name);
        pins[graph.parameters[k]] = {0, static_cast<int>(k)};
    }
    result.net.setInputsNames(inputNames);

    for (const FusedNode& step : fusion.nodes)
        for (int member : step.members()) lower(step, member);
    for (const auto& output : graph.outputs) {
        Pin pin = pins[output.second];
        if (pin.layer < 0) fail(graph.nodes[output.second], "an output must be computed", NOT_IMPLEMENTED);
        // An output that is directly a parameter has no named layer to ask for, so an Identity
        // layer gives it one.
        if (pin.layer == 0) {
            cv::dnn::LayerParams p;
            pin = {add(graph.nodes[output.second], "/copy", "Identity", p, {pin}), 0};
        }
        // The layer name alone is enough, since every lowered node uses output 0 of its layer.
        result.outputLayers.push_back(layerNames.at(pin.layer));
    }
    result.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    result.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // The result is a member, not a local variable, so a plain return would copy it.
    return std::move(result);
}

}  // namespace

CompiledNetwork compileNetwork(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion) {
    return Compiler(graph, shapes, fusion).run();
}

}  // namespace engine

namespace engine {

namespace {

// OpenCV's net keeps its weights with its tensors and runs one forward at a
// time, so each run has a net of its own; the model keeps the graph (its
// constants shared, not copied) and its fused steps to build them, and the
// first, built at load.
class OpenCvModel : public CompiledModel, public std::enable_shared_from_this<OpenCvModel> {
public:
    // Compiling here makes an unsupported graph throw at load rather than at the first inference.
    // The input and output shapes are stored in graph order, the order in which infer() receives
    // its buffers.
    OpenCvModel(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion, int threads)
        : graph(graph), shapes(shapes), fusion(fusion), threads(threads), first(compileNetwork(graph, shapes, fusion)) {
        for (int p : graph.parameters) inputShapes.push_back(shapes[p]);
        for (const auto& output : graph.outputs) {
            outputShapes.push_back(shapes[output.second]);
            outputNames.push_back(output.first);
        }
        result.backend = "opencv";
        for (const Node& node : graph.nodes)
            if ((node.op == OpId::Convolution || node.op == OpId::GroupConvolution) && !node.value)
                ++result.floatConvolutions;
    }

    std::unique_ptr<ModelRun> newRun() const override;
    const BackendReport& report() const override { return result; }

private:
    friend class OpenCvRun;

    // The net built at load for the first run; a new one for every other.
    CompiledNetwork takeNetwork() const {
        {
            // The exchange empties the optional under the lock, so exactly one run gets the
            // prebuilt net even when several start together. Compiling happens after the lock is
            // released, so runs do not wait for each other's builds.
            const std::lock_guard<std::mutex> lock(firstMutex);
            if (first) return std::move(*std::exchange(first, std::nullopt));
        }
        return compileNetwork(graph, shapes, fusion);
    }

    Graph graph;
    std::vector<Shape> shapes;
    FusedGraph fusion;  // its biases point into the constants `graph` shares
    int threads;
    std::vector<Shape> inputShapes, outputShapes;
    std::vector<std::string> outputNames;
    BackendReport result;
    // This and the optional below are mutable because newRun() is const yet hands the first net
    // away.
    mutable std::mutex firstMutex;
    mutable std::optional<CompiledNetwork> first;
};

// Owns one net and its output matrices, both changed by each inference, so one object must not run
// two inferences at once. Parallel requests need separate runs of the shared model.
class OpenCvRun : public ModelRun {
public:
    explicit OpenCvRun(std::shared_ptr<const OpenCvModel> shared)
        : model(std::move(shared)), compiled(model->takeNetwork()) {}

    void infer(const std::vector<const float*>& inputs, const std::vector<float*>& outputs) override {
        // OpenCV's pool is process-wide: a request that asked for a thread count sets it when it differs.
        if (model->threads > 0 && cv::getNumThreads() != model->threads) cv::setNumThreads(model->threads);
        for (size_t k = 0; k < model->inputShapes.size(); ++k) {
            std::vector<int> sizes(model->inputShapes[k].begin(), model->inputShapes[k].end());
            // Wraps the caller's buffer without copying; the const_cast is needed because cv::Mat
            // has no constructor for const data. The buffer must hold as many floats as the input
            // shape's product.
            cv::Mat blob(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(inputs[k]));
            compiled.net.setInput(blob, compiled.inputNames[k]);
        }
        compiled.net.forward(forwarded, compiled.outputLayers);
        for (size_t k = 0; k < outputs.size(); ++k) {
            const cv::Mat& m = forwarded.at(k);
            Shape actual(m.size.p, m.size.p + m.dims);
            // The memcpy below needs 32-bit floats in one block, and the caller's buffer is sized
            // for the expected shape, so a mismatch has to throw before the copy.
            if (m.type() != CV_32F || !m.isContinuous() || actual != model->outputShapes[k])
                throw EngineError(UNEXPECTED, "output \"" + model->outputNames[k] + "\" came out as " +
                                                  shapeText(actual) + ", expected " +
                                                  shapeText(model->outputShapes[k]));
            std::memcpy(outputs[k], m.ptr<float>(), m.total() * sizeof(float));
        }
    }

    // OpenCV times its own layers; fused ones show as taking no time.
    std::vector<StepTime> profile(const std::vector<const float*>& inputs, const std::vector<float*>& outputs,
                                  int repeat) override {
        // An untimed first pass keeps one-off work, such as OpenCV allocating its layers, out of
        // the figures.
        infer(inputs, outputs);
        const std::vector<std::string> names = compiled.net.getLayerNames();
        std::vector<std::vector<double>> times(names.size());
        for (int run = 0; run < repeat; ++run) {
            infer(inputs, outputs);
            std::vector<double> ticks;
            compiled.net.getPerfProfile(ticks);
            // Times are matched to names by position, and the loop stops at the shorter list.
            // Ticks become milliseconds: 2,000,000 ticks at 1,000,000,000 per second are 2 ms.
            for (size_t i = 0; i < times.size() && i < ticks.size(); ++i)
                times[i].push_back(ticks[i] * 1000.0 / cv::getTickFrequency());
        }
        std::vector<StepTime> result;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string type = compiled.net.getLayer(names[i])->type;
            // Only these three OpenCV types have a kind of their own; the engine's custom layers,
            // padding and activations are reported as "other", with the type still in the text
            // beside it.
            const char* kind = type == "Convolution" ? "convolution"
                               : type == "Pooling"   ? "pooling"
                               : type == "Concat"    ? "concat"
                                                     : "other";
            result.push_back({names[i], kind, "opencv " + type, medianOf(times[i])});
        }
        return result;
    }

private:
    // Must stay declared before the network: members are initialised in declaration order, and the
    // constructor takes the network through this pointer. It also keeps the model alive as long as
    // a run exists.
    std::shared_ptr<const OpenCvModel> model;
    CompiledNetwork compiled;
    std::vector<cv::Mat> forwarded;  // reused by every inference
};

// shared_from_this() works only when a shared_ptr already owns the model, which
// compileOpenCvModel() sees to by using make_shared.
std::unique_ptr<ModelRun> OpenCvModel::newRun() const { return std::make_unique<OpenCvRun>(shared_from_this()); }

}  // namespace

std::shared_ptr<const CompiledModel> compileOpenCvModel(const Graph& graph, const std::vector<Shape>& shapes,
                                                        const FusedGraph& fusion, const BackendChoice& choice) {
    return std::make_shared<const OpenCvModel>(graph, shapes, fusion, choice.threads);
}

std::vector<OpId> openCvLoweredOps() { return Compiler::loweredOps(); }

}  // namespace engine
