#pragma once

// The plain reference the engine is checked against: dense tensors in double
// precision, each op written out naively, and the harness that runs a
// hand-written network on one backend and compares every named output.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "ir_writer.hpp"

namespace engine_test {

// A dense N,C,H,W tensor for the reference computations.
struct Ref {
    Dims shape;
    std::vector<double> v;
    Ref() = default;
    explicit Ref(Dims s) : shape(std::move(s)) {
        size_t n = 1;
        for (int64_t d : shape) n *= size_t(d);
        v.assign(n, 0.0);
    }
    double& at(int64_t n, int64_t c, int64_t h, int64_t w) {
        return v[size_t(((n * shape[1] + c) * shape[2] + h) * shape[3] + w)];
    }
    double at(int64_t n, int64_t c, int64_t h, int64_t w) const {
        return v[size_t(((n * shape[1] + c) * shape[2] + h) * shape[3] + w)];
    }
};

struct Window {
    int64_t kernel[2], stride[2], dilation[2], padBegin[2], padEnd[2];
};

// weights [OC, IC/group, kh, kw]
inline Ref convolve(const Ref& x, const std::vector<double>& w, const std::vector<double>& bias, int64_t outChannels,
                    int64_t group, const Window& g) {
    int64_t ic = x.shape[1] / group, ocg = outChannels / group;
    int64_t oh = (x.shape[2] + g.padBegin[0] + g.padEnd[0] - ((g.kernel[0] - 1) * g.dilation[0] + 1)) / g.stride[0] + 1;
    int64_t ow = (x.shape[3] + g.padBegin[1] + g.padEnd[1] - ((g.kernel[1] - 1) * g.dilation[1] + 1)) / g.stride[1] + 1;
    Ref y({x.shape[0], outChannels, oh, ow});
    for (int64_t n = 0; n < x.shape[0]; ++n)
        for (int64_t o = 0; o < outChannels; ++o)
            for (int64_t i = 0; i < oh; ++i)
                for (int64_t j = 0; j < ow; ++j) {
                    double sum = bias.empty() ? 0.0 : bias[size_t(o)];
                    int64_t grp = o / ocg;
                    for (int64_t c = 0; c < ic; ++c)
                        for (int64_t ky = 0; ky < g.kernel[0]; ++ky)
                            for (int64_t kx = 0; kx < g.kernel[1]; ++kx) {
                                int64_t yy = i * g.stride[0] - g.padBegin[0] + ky * g.dilation[0];
                                int64_t xx = j * g.stride[1] - g.padBegin[1] + kx * g.dilation[1];
                                if (yy < 0 || xx < 0 || yy >= x.shape[2] || xx >= x.shape[3]) continue;
                                sum += x.at(n, grp * ic + c, yy, xx) *
                                       w[size_t(((o * ic + c) * g.kernel[0] + ky) * g.kernel[1] + kx)];
                            }
                    y.at(n, o, i, j) = sum;
                }
    return y;
}

// How many windows of `extent` cells fit along an axis of `size` cells with
// the given pads: rounding down keeps only windows that end inside the padded
// axis; rounding up also keeps a last partial window, provided it starts inside
// the input or its leading padding.
inline int64_t windowCount(int64_t size, int64_t extent, int64_t stride, int64_t padBegin, int64_t padEnd,
                           bool roundUp) {
    int64_t count = 0;
    for (int64_t start = 0;; start += stride) {
        bool whole = start + extent <= size + padBegin + padEnd;
        bool partial = roundUp && start < size + padBegin && start - stride + extent < size + padBegin + padEnd;
        if (!whole && !partial) break;
        ++count;
    }
    return count;
}

// Padded cells never win a max and count in an average only without
// exclude-pad; cells of a last partial window beyond the end padding count
// nowhere.
inline Ref pooled(const Ref& x, bool max, bool excludePad, const Window& g, bool roundUp = false) {
    int64_t oh = windowCount(x.shape[2], g.kernel[0], g.stride[0], g.padBegin[0], g.padEnd[0], roundUp);
    int64_t ow = windowCount(x.shape[3], g.kernel[1], g.stride[1], g.padBegin[1], g.padEnd[1], roundUp);
    Ref y({x.shape[0], x.shape[1], oh, ow});
    for (int64_t n = 0; n < x.shape[0]; ++n)
        for (int64_t c = 0; c < x.shape[1]; ++c)
            for (int64_t i = 0; i < oh; ++i)
                for (int64_t j = 0; j < ow; ++j) {
                    double best = -1e300, sum = 0;
                    int count = 0, area = 0;
                    for (int64_t ky = 0; ky < g.kernel[0]; ++ky)
                        for (int64_t kx = 0; kx < g.kernel[1]; ++kx) {
                            int64_t yy = i * g.stride[0] - g.padBegin[0] + ky,
                                    xx = j * g.stride[1] - g.padBegin[1] + kx;
                            if (yy >= x.shape[2] + g.padEnd[0] || xx >= x.shape[3] + g.padEnd[1]) continue;
                            ++area;
                            if (yy < 0 || xx < 0 || yy >= x.shape[2] || xx >= x.shape[3]) continue;
                            best = std::max(best, x.at(n, c, yy, xx));
                            sum += x.at(n, c, yy, xx);
                            ++count;
                        }
                    y.at(n, c, i, j) = max ? best : sum / (excludePad ? count : area);
                }
    return y;
}

inline Ref map(const Ref& x, const std::function<double(double)>& f) {
    Ref y = x;
    for (double& e : y.v) e = f(e);
    return y;
}

inline Ref zip(const Ref& a, const Ref& b, const std::function<double(double, double)>& f) {
    Ref y = a;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] = f(a.v[i], b.v[i]);
    return y;
}

// Per channel: value c of `perChannel`, or the single value when it has one entry.
inline Ref channelwise(const Ref& x, const std::vector<double>& perChannel,
                       const std::function<double(double, double)>& f) {
    Ref y = x;
    for (int64_t n = 0; n < x.shape[0]; ++n)
        for (int64_t c = 0; c < x.shape[1]; ++c)
            for (int64_t i = 0; i < x.shape[2]; ++i)
                for (int64_t j = 0; j < x.shape[3]; ++j)
                    y.at(n, c, i, j) = f(x.at(n, c, i, j), perChannel[perChannel.size() == 1 ? 0 : size_t(c)]);
    return y;
}

inline double fakeQuantize(double x, double il, double ih, double ol, double oh, int levels) {
    if (x <= std::min(il, ih)) return ol;
    if (x > std::max(il, ih)) return oh;
    return std::nearbyint((x - il) / (ih - il) * (levels - 1)) / (levels - 1) * (oh - ol) + ol;
}

inline Ref quantize(const Ref& x, const std::vector<double>& il, const std::vector<double>& ih,
                    const std::vector<double>& ol, const std::vector<double>& oh, int levels) {
    Ref y = x;
    auto pick = [](const std::vector<double>& v, int64_t c) { return v[v.size() == 1 ? 0 : size_t(c)]; };
    for (int64_t n = 0; n < x.shape[0]; ++n)
        for (int64_t c = 0; c < x.shape[1]; ++c)
            for (int64_t i = 0; i < x.shape[2]; ++i)
                for (int64_t j = 0; j < x.shape[3]; ++j)
                    y.at(n, c, i, j) =
                        fakeQuantize(x.at(n, c, i, j), pick(il, c), pick(ih, c), pick(ol, c), pick(oh, c), levels);
    return y;
}

inline Ref concat(const Ref& a, const Ref& b) {
    Ref y({a.shape[0], a.shape[1] + b.shape[1], a.shape[2], a.shape[3]});
    for (int64_t n = 0; n < y.shape[0]; ++n)
        for (int64_t c = 0; c < y.shape[1]; ++c)
            for (int64_t i = 0; i < y.shape[2]; ++i)
                for (int64_t j = 0; j < y.shape[3]; ++j)
                    y.at(n, c, i, j) = c < a.shape[1] ? a.at(n, c, i, j) : b.at(n, c - a.shape[1], i, j);
    return y;
}

inline double elu(double x, double alpha) { return x >= 0 ? x : alpha * (std::exp(x) - 1.0); }
inline double half(double v) { return double(float(cv::float16_t(float(v)))); }

inline std::vector<double> randomValues(std::mt19937& rng, size_t n, double lo, double hi, bool integers = false) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (double& e : v) e = integers ? std::round(d(rng)) : d(rng);
    return v;
}

// One case: the network, its input, and what each named output must hold.
struct Built {
    // A network in the given format version whose one input, "data", has the given shape.
    Built(int version, Dims shape) : ir(version), inputShape(std::move(shape)), input(ir.input("data", inputShape)) {}

    IrWriter ir;
    Dims inputShape;
    int input;  // the id of the "data" layer
    bool u8Input = false;
    std::function<std::map<std::string, Ref>(const Ref&)> reference;
    // Outputs on a FakeQuantize grid: each element equals the reference or, where a rounding tie fell the
    // other way, is one step away (at most 5% of them). 0: float outputs, compared to 1e-5 relative.
    std::map<std::string, double> gridStep;
};

// How a test loads the network: which backend and precision.
struct Backend {
    const char* name;
    const char* backend;
    const char* precision;  // null: the backend's own
    const char* threads;    // null: the backend's own count
};

// OpenCV once more with far more threads than a tiny picture has work for: its
// layers then hand the fused ones empty slices, which must stay no work.
inline const Backend kBackends[] = {{"opencv", "opencv", nullptr, nullptr},
                                    {"onednn_f32", "onednn", "f32", nullptr},
                                    {"onednn_int8", "onednn", "int8", nullptr},
                                    {"opencv_32_threads", "opencv", nullptr, "32"}};
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Reads and loads a built network on a backend; the request is ready for its input.
inline void loadOn(const Backend& backend, const Built& built, Core& core, Network& network, Executable& exe,
                   Request& request) {
    ASSERT_EQ(readFromMemory(core.get(), built.ir.xml(), built.ir.weights, network), OK) << ie_last_error();
    ie_config_t threads{"THREADS", backend.threads, nullptr};
    ie_config_t precision{"INFERENCE_PRECISION", backend.precision, backend.threads ? &threads : nullptr};
    ie_config_t config{"BACKEND", backend.backend,
                       backend.precision ? &precision
                       : backend.threads ? &threads
                                         : nullptr};
    ASSERT_EQ(ie_core_load_network(core.get(), network.get(), "CPU", &config, exe.out()), OK) << ie_last_error();
    ASSERT_EQ(ie_exec_network_create_infer_request(exe.get(), request.out()), OK) << ie_last_error();
}

// Loads `built` on `backend`, feeds it a random input drawn from `rng` and
// compares every output the reference names.
inline void expectMatchesReference(const Built& built, const Backend& backend, std::mt19937& rng) {
    Core core;
    Network network;
    Executable exe;
    Request request;
    loadOn(backend, built, core, network, exe, request);
    if (::testing::Test::HasFatalFailure()) return;

    const Dims& s = built.inputShape;
    Ref input(s);
    std::vector<uint8_t> interleaved;
    std::vector<float> planar;
    Blob inputBlob;
    if (built.u8Input) {
        // Interleaved bytes: element (c, h, w) sits at (h * W + w) * C + c.
        interleaved.resize(input.v.size());
        std::vector<double> values = randomValues(rng, input.v.size(), 0, 255, true);
        for (int64_t c = 0; c < s[1]; ++c)
            for (int64_t h = 0; h < s[2]; ++h)
                for (int64_t w = 0; w < s[3]; ++w) {
                    size_t k = size_t((h * s[3] + w) * s[1] + c);
                    interleaved[k] = uint8_t(values[k]);
                    input.at(0, c, h, w) = values[k];
                }
        inputBlob = wrap(interleaved.data(), interleaved.size(), U8, NHWC,
                         {size_t(s[0]), size_t(s[1]), size_t(s[2]), size_t(s[3])});
    } else {
        input.v = randomValues(rng, input.v.size(), -3, 3);
        for (double& v : input.v) v = double(float(v));
        planar.assign(input.v.begin(), input.v.end());
        inputBlob = wrap(planar.data(), planar.size() * sizeof(float), FP32, NCHW,
                         {size_t(s[0]), size_t(s[1]), size_t(s[2]), size_t(s[3])});
    }
    ASSERT_EQ(ie_infer_request_set_blob(request.get(), "data", inputBlob.get()), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_infer(request.get()), OK) << ie_last_error();

    std::map<std::string, Ref> expected = built.reference(input);
    for (const auto& entry : expected) {
        Blob out;
        ASSERT_EQ(ie_infer_request_get_blob(request.get(), entry.first.c_str(), out.out()), OK) << ie_last_error();
        std::vector<size_t> dims = dimsOf(out.get());
        ASSERT_EQ(Dims(dims.begin(), dims.end()), entry.second.shape) << entry.first;
        const float* got = dataOf(out.get());
        double scale = 1.0;
        for (double v : entry.second.v) scale = std::max(scale, std::fabs(v));
        auto step = built.gridStep.find(entry.first);
        if (step == built.gridStep.end()) {
            for (size_t i = 0; i < entry.second.v.size(); ++i)
                ASSERT_NEAR(got[i], entry.second.v[i], 1e-5 * scale) << entry.first << " element " << i;
            continue;
        }
        size_t off = 0;
        for (size_t i = 0; i < entry.second.v.size(); ++i) {
            double d = std::fabs(got[i] - entry.second.v[i]);
            ASSERT_LE(d, step->second * 1.001 + 1e-5 * scale) << entry.first << " element " << i;
            if (d > 1e-5 * scale) ++off;
        }
        EXPECT_LE(off, entry.second.v.size() / 20) << entry.first << ": elements a step away";
    }
}

}  // namespace engine_test
