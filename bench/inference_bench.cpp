// One inference of the shipped pose network at 456x256 on each backend, in
// one run so that the ratios hold on a busy machine: OpenCV DNN float (the
// reference), oneDNN float and oneDNN int8. Each backend's outputs are
// compared with the reference's first, so that a speed-up cannot hide a
// changed answer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "inference/thread_policy.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"

namespace {

using pose_test::readFileText;

void check(IEStatusCode status, const char* what) {
    if (status != OK) throw std::runtime_error(std::string(what) + ": " + ie_last_error());
}

// A loaded request fed with a real photo, as the CNN block does it.
class Session {
public:
    Session(const std::string& xml, const char* backend, const char* precision) {
        weights = readFileText(pose_test::irBin());
        check(ie_core_create("", core.out()), "core");
        {
            ie::Blob weightsBlob;
            check(ie::wrapBytes(weights.data(), weights.size(), weightsBlob), "weights");
            check(ie_core_read_network_from_memory(core.get(), reinterpret_cast<const uint8_t*>(xml.data()), xml.size(),
                                                   weightsBlob.get(), network.out()),
                  "read");
        }
        check(ie_network_set_input_precision(network.get(), "data", U8), "precision");
        ie_config_t precisionConfig{"INFERENCE_PRECISION", precision, nullptr};
        ie_config_t config{"BACKEND", backend, precision ? &precisionConfig : nullptr};
        check(ie_core_load_network(core.get(), network.get(), "CPU", &config, exe.out()), "load");
        check(ie_exec_network_create_infer_request(exe.get(), request.out()), "request");

        cv::Mat frame = cv::imread(pose_test::mediaPath("img_group_3p_upperbody.png"));
        if (frame.empty()) throw std::runtime_error("no test photo");
        cv::resize(frame, input, cv::Size(456, 256));
        tensor_desc_t inputDesc{NHWC, {4, {1, 3, 256, 456}}, U8};
        check(ie_blob_make_memory_from_preallocated(&inputDesc, input.data, input.total() * 3, inputBlob.out()),
              "input");
    }

    void frame() {
        check(ie_infer_request_set_blob(request.get(), "data", inputBlob.get()), "set");
        check(ie_infer_request_infer(request.get()), "infer");
    }

    // Both outputs, heatmaps first.
    std::vector<float> outputs() {
        std::vector<float> all;
        for (const char* name : {"Mconv7_stage2_L2", "Mconv7_stage2_L1"}) {
            ie::Blob blob;
            check(ie_infer_request_get_blob(request.get(), name, blob.out()), "output");
            dimensions_t dims{};
            ie_blob_buffer_t buffer{};
            check(ie_blob_get_dims(blob.get(), &dims), "dims");
            check(ie_blob_get_cbuffer(blob.get(), &buffer), "buffer");
            size_t count = 1;
            for (size_t i = 0; i < dims.ranks; ++i) count *= dims.dims[i];
            const float* data = static_cast<const float*>(buffer.cbuffer);
            all.insert(all.end(), data, data + count);
        }
        return all;
    }

private:
    // Declared before the handles that wrap them, so they outlive the blobs.
    std::string weights;
    cv::Mat input;
    ie::Core core;
    ie::Network network;
    ie::ExecutableNetwork exe;
    ie::InferRequest request;
    ie::Blob inputBlob;
};

// The reference outputs, computed once by OpenCV DNN.
const std::vector<float>& referenceOutputs() {
    static const std::vector<float> outputs = [] {
        Session session(readFileText(pose_test::irXml()), "opencv", nullptr);
        session.frame();
        return session.outputs();
    }();
    return outputs;
}

void run(benchmark::State& state, const char* backend, const char* precision) {
    Session session(readFileText(pose_test::irXml()), backend, precision);
    session.frame();  // the first inference sets the buffers up
    const std::vector<float> got = session.outputs();
    const std::vector<float>& expected = referenceOutputs();
    double most = 0, sum = 0;
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        double d = std::fabs(double(got[i]) - double(expected[i]));
        most = std::max(most, d);
        sum += d;
    }
    // Within what the issue allows against the exact reference, twice over (both sides may err).
    if (got.size() != expected.size() || most > 0.25 || sum / double(got.size()) > 1e-3) {
        state.SkipWithError("outputs differ from OpenCV DNN's");
        return;
    }
    for (auto _ : state) session.frame();
    state.counters["max_diff"] = most;
    state.counters["mean_diff"] = sum / double(got.size());
}

void BM_OpenCvFloat(benchmark::State& state) { run(state, "opencv", nullptr); }
void BM_OneDnnFloat(benchmark::State& state) { run(state, "onednn", "f32"); }
void BM_OneDnnInt8(benchmark::State& state) { run(state, "onednn", "int8"); }

}  // namespace

BENCHMARK(BM_OpenCvFloat)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OneDnnFloat)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OneDnnInt8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

// The engine's threads wait as the programs' do.
int main(int argc, char** argv) {
    engine::runWithPassiveThreadWaiting(argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
