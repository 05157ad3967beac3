#include "inference/custom_layers.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.details.hpp>

#include "inference/fake_quantize.hpp"

namespace engine {

const char* const kFakeQuantizeLayer = "EngineFakeQuantize";
const char* const kConstBinaryLayer = "EngineConstBinary";

namespace {

// Number of leading N*C planes and the size of each, for a tensor of any rank >= 2.
void planes(const cv::Mat& m, int& outer, int& channels, size_t& inner) {
    // Missing dimensions count as 1: a 2 x 3 x 4 x 5 tensor gives 2, 3 and 20, a 2 x 3 one gives
    // 2, 3 and 1.
    outer = m.dims > 0 ? m.size[0] : 1;
    channels = m.dims > 1 ? m.size[1] : 1;
    inner = 1;
    for (int d = 2; d < m.dims; ++d) inner *= static_cast<size_t>(m.size[d]);
}

// The blobs of a layer with one input and one output. The headers share the
// blobs' data, so writing into `out` writes the layer's output.
void soleInputAndOutput(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::Mat& in,
                        cv::Mat& out) {
    std::vector<cv::Mat> inputs, outputs;
    inputsArr.getMatVector(inputs);
    outputsArr.getMatVector(outputs);
    in = inputs[0];
    out = outputs[0];
}

// An activation layer, so that OpenCV can apply it to a convolution's output
// while that is still in cache (it calls forwardSlice on each finished block).
class FakeQuantizeLayer : public cv::dnn::ActivationLayer {
public:
    explicit FakeQuantizeLayer(const cv::dnn::LayerParams& params) {
        // Copies the blobs into the base class; the checks below read them, so this comes first.
        setParamsFrom(params);
        levels = params.get<int>("levels");
        slope = params.get<float>("relu_slope", 1.f);
        CV_Assert(blobs.size() == 4);
        size_t count = 1;
        for (const cv::Mat& b : blobs) count = std::max(count, b.total());
        for (const cv::Mat& b : blobs) CV_Assert(b.type() == CV_32F && (b.total() == 1 || b.total() == count));
        // A single-value blob serves all channels: with blob sizes 1, 1, 64 and 64, channel 5
        // reads elements 0, 0, 5 and 5.
        auto at = [&](int which, size_t c) { return blobs[which].ptr<float>()[blobs[which].total() == 1 ? 0 : c]; };
        // The per-channel numbers are worked out once here, so running the layer no longer touches
        // the blobs. Four single-value blobs leave one entry, which all channels share.
        for (size_t c = 0; c < count; ++c)
            channels.push_back(fakeQuantizeChannel(at(0, c), at(1, c), at(2, c), at(3, c), levels));
    }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::makePtr<FakeQuantizeLayer>(params);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int,
                         std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>&) const override {
        CV_Assert(inputs.size() == 1);
        outputs.assign(1, inputs[0]);
        return true;  // element by element: the output may reuse the input's memory
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        cv::Mat in, out;
        soleInputAndOutput(inputsArr, outputsArr, in, out);
        // The planes are addressed below by plain pointer offsets, which needs float data without
        // gaps.
        CV_Assert(in.type() == CV_32F && out.type() == CV_32F && in.total() == out.total() && in.isContinuous() &&
                  out.isContinuous());
        int outer = 0, numChannels = 0;
        size_t inner = 0;
        planes(in, outer, numChannels, inner);
        CV_Assert(channels.size() == 1 || channels.size() == static_cast<size_t>(numChannels));
        const float* src = in.ptr<float>();
        float* dst = out.ptr<float>();
        int total = outer * numChannels;
        cv::parallel_for_(cv::Range(0, total), [&](const cv::Range& r) {
            for (int plane = r.start; plane < r.end; ++plane) {
                // Planes lie in N, C order, so with 3 channels plane 4 is channel 1 of the second
                // batch item.
                const FqChannel& ch = channels[channels.size() == 1 ? 0 : plane % numChannels];
                quantizePlane(ch, src + plane * inner, dst + plane * inner, inner);
            }
        });
    }

    // `len` elements of channels cn0 .. cn1-1, one plane of `planeSize` apart.
    void forwardSlice(const float* src, float* dst, int len, size_t planeSize, int cn0, int cn1) const override {
        // A convolution split into more stripes than it has outputs hands out
        // empty (even negative-length) slices: those are no work, not a huge one.
        if (len <= 0) return;
        for (int cn = cn0; cn < cn1; ++cn, src += planeSize, dst += planeSize)
            quantizePlane(channels[channels.size() == 1 ? 0 : static_cast<size_t>(cn)], src, dst,
                          static_cast<size_t>(len));
    }

private:
    // A leaky ReLU may come first (slope 1 when there is none), so that the
    // pair can follow a convolution as one step. The value is then clamped
    // into the input range before scaling so that rounding works on small
    // integers; values at or below the range take output_low and values
    // above it output_high, as the op defines.
    void quantizePlane(const FqChannel& ch, const float* s, float* d, size_t n) const {
        // Shared by both loops: the scalar one carries on where the vector one stops.
        size_t i = 0;
#if CV_SIMD
        const int lanes = cv::v_float32::nlanes;
        cv::v_float32 zero = cv::vx_setzero_f32(), k = cv::vx_setall_f32(slope);
        cv::v_float32 low = cv::vx_setall_f32(ch.low), high = cv::vx_setall_f32(ch.high),
                      inLow = cv::vx_setall_f32(ch.inLow), inScale = cv::vx_setall_f32(ch.inScale),
                      outLow = cv::vx_setall_f32(ch.outLow), outHigh = cv::vx_setall_f32(ch.outHigh),
                      outStep = cv::vx_setall_f32(ch.outStep);
        for (; i + lanes <= n; i += lanes) {
            cv::v_float32 x = cv::vx_load(s + i);
            x = cv::v_select(x >= zero, x, x * k);
            cv::v_float32 t = cv::v_min(cv::v_max(x, low), high);
            // With inLow 0, inScale 10, outStep 0.5 and outLow -1, an x of 0.32 scales to 3.2,
            // rounds to 3 and gives 3 * 0.5 - 1 = 0.5.
            cv::v_float32 q = cv::v_cvt_f32(cv::v_round((t - inLow) * inScale)) * outStep + outLow;
            q = cv::v_select(x <= low, outLow, q);
            // Compares x and not the clamped t, which cannot exceed high and so could not tell a
            // value above the range from one on its edge.
            q = cv::v_select(x > high, outHigh, q);
            cv::v_store(d + i, q);
        }
#endif
        // Takes the elements that do not fill a vector, or the whole plane without SIMD. It has to
        // agree with the vector code, or a value would depend on its place in the plane.
        for (; i < n; ++i) d[i] = fakeQuantizeValue(ch, s[i] >= 0.f ? s[i] : s[i] * slope);
    }

    int levels = 256;
    float slope = 1.f;
    // One entry per channel, or a single one for all of them.
    std::vector<FqChannel> channels;
};

// The constant stays in blobs[0] in its own shape; forward broadcasts through strides instead of
// expanding it into a copy.
class ConstBinaryLayer : public cv::dnn::Layer {
public:
    explicit ConstBinaryLayer(const cv::dnn::LayerParams& params) : Layer(params) {
        std::string op = params.get<std::string>("operation");
        // An unknown name also lands on Max here, and the assertion that follows rejects it.
        operation = op == "sum" ? Sum : op == "prod" ? Prod : op == "sub" ? Sub : op == "rsub" ? RSub : Max;
        CV_Assert(op == "sum" || op == "prod" || op == "sub" || op == "rsub" || op == "max");
        CV_Assert(blobs.size() == 1 && blobs[0].type() == CV_32F);
    }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::makePtr<ConstBinaryLayer>(params);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int,
                         std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>&) const override {
        CV_Assert(inputs.size() == 1);
        cv::dnn::MatShape c = constShape();
        const cv::dnn::MatShape& a = inputs[0];
        CV_Assert(a.size() == c.size());
        cv::dnn::MatShape out(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // An input of 1 x 8 x 4 x 4 and a constant of 1 x 8 x 1 x 1 pass, and the larger size
            // of each pair gives 1 x 8 x 4 x 4.
            CV_Assert(a[i] == c[i] || a[i] == 1 || c[i] == 1);
            out[i] = std::max(a[i], c[i]);
        }
        outputs.assign(1, out);
        // False keeps the output out of the input's memory: a broadcast input element is read
        // again for later outputs, so it must not be overwritten.
        return false;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        cv::Mat in, out;
        soleInputAndOutput(inputsArr, outputsArr, in, out);
        const cv::Mat& constant = blobs[0];
        CV_Assert(in.isContinuous() && out.isContinuous() && constant.isContinuous());
        int rank = out.dims;
        // Strides of input and constant over the output's index space (0 where broadcast).
        std::vector<size_t> inStride(rank, 0), cStride(rank, 0);
        size_t si = 1, sc = 1;
        for (int d = rank - 1; d >= 0; --d) {
            // For the shapes 1 x 8 x 4 x 4 and 1 x 8 x 1 x 1, the input's strides are 0, 16, 4, 1
            // and the constant's 0, 1, 0, 0.
            inStride[d] = in.size[d] == 1 ? 0 : si;
            cStride[d] = constant.size[d] == 1 ? 0 : sc;
            si *= in.size[d];
            sc *= constant.size[d];
        }
        const float* a = in.ptr<float>();
        const float* c = constant.ptr<float>();
        float* o = out.ptr<float>();
        size_t total = out.total();
        size_t innermost = rank > 0 ? out.size[rank - 1] : 1;
        std::vector<int> index(rank, 0);
        size_t ia = 0, ic = 0;
        // Each pass fills one row along the last axis; ia and ic are the offsets where that row
        // starts in the input and the constant.
        for (size_t e = 0; e < total; e += innermost) {
            size_t sa = rank > 0 ? inStride[rank - 1] : 0, sk = rank > 0 ? cStride[rank - 1] : 0;
            for (size_t i = 0; i < innermost; ++i) o[e + i] = apply(a[ia + i * sa], c[ic + i * sk]);
            // Steps to the next row like an odometer. When an axis is full, its steps are taken
            // back before the axis above moves: 4 steps of stride 4 moved ia by 16, which is
            // subtracted again.
            for (int d = rank - 2; d >= 0; --d) {
                ++index[d];
                ia += inStride[d];
                ic += cStride[d];
                if (index[d] < out.size[d]) break;
                ia -= inStride[d] * index[d];
                ic -= cStride[d] * index[d];
                index[d] = 0;
            }
        }
    }

private:
    enum Operation { Sum, Prod, Sub, RSub, Max };

    cv::dnn::MatShape constShape() const {
        const cv::Mat& c = blobs[0];
        return cv::dnn::MatShape(c.size.p, c.size.p + c.dims);
    }

    // a is the computed input and c the constant, so for 5 and 2 Sub gives 3 and RSub gives -3.
    float apply(float a, float c) const {
        switch (operation) {
            case Sum: return a + c;
            case Prod: return a * c;
            case Sub: return a - c;
            case RSub: return c - a;
            default: return std::max(a, c);
        }
    }

    Operation operation = Sum;
};

}  // namespace

void registerCustomLayers() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until both types are registered, so each
    // caller can add such layers as soon as this returns.
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(kFakeQuantizeLayer, FakeQuantizeLayer::create);
        cv::dnn::LayerFactory::registerLayer(kConstBinaryLayer, ConstBinaryLayer::create);
    });
}

}  // namespace engine
