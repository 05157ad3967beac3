// One inference of the shipped pose network at 456x256 on each backend, in
// one run so that the ratios hold on a busy machine: OpenCV DNN float (the
// reference), oneDNN float and oneDNN int8. Each backend's outputs are
// compared with the reference's first, so that a speed-up cannot hide a
// changed answer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/ie_api.hpp"
#include "inference/thread_policy.hpp"

namespace {

std::string sharedDir() {
    const char* fromEnvironment = std::getenv("POSE_SHARED_DIR");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : POSE_SHARED_DIR_DEFAULT;
}

std::string irPath(const char* extension) {
    return sharedDir() + "/models/human-pose-estimation-0001/FP16-INT8/human-pose-estimation-0001." + extension;
}

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void check(IEStatusCode status, const char* what) {
    if (status != OK) throw std::runtime_error(std::string(what) + ": " + ie_last_error());
}

// A loaded request fed with a real photo, as the CNN block does it.
class Session {
public:
    Session(const std::string& xml, const char* backend, const char* precision) {
        weights = fileText(irPath("bin"));
        check(ie_core_create("", &core), "core");
        tensor_desc_t desc{C, {1, {weights.size()}}, U8};
        ie_blob_t* weightsBlob = nullptr;
        check(ie_blob_make_memory_from_preallocated(&desc, weights.data(), weights.size(), &weightsBlob), "weights");
        check(ie_core_read_network_from_memory(core, reinterpret_cast<const uint8_t*>(xml.data()), xml.size(),
                                               weightsBlob, &network),
              "read");
        ie_blob_free(&weightsBlob);
        check(ie_network_set_input_precision(network, "data", U8), "precision");
        ie_config_t precisionConfig{"INFERENCE_PRECISION", precision, nullptr};
        ie_config_t config{"BACKEND", backend, precision ? &precisionConfig : nullptr};
        check(ie_core_load_network(core, network, "CPU", &config, &exe), "load");
        check(ie_exec_network_create_infer_request(exe, &request), "request");

        cv::Mat frame = cv::imread(sharedDir() + "/media/img_group_3p_upperbody.png");
        if (frame.empty()) throw std::runtime_error("no test photo");
        cv::resize(frame, input, cv::Size(456, 256));
        tensor_desc_t inputDesc{NHWC, {4, {1, 3, 256, 456}}, U8};
        check(ie_blob_make_memory_from_preallocated(&inputDesc, input.data, input.total() * 3, &inputBlob), "input");
    }
    ~Session() {
        ie_blob_free(&inputBlob);
        ie_infer_request_free(&request);
        ie_exec_network_free(&exe);
        ie_network_free(&network);
        ie_core_free(&core);
    }

    void frame() {
        check(ie_infer_request_set_blob(request, "data", inputBlob), "set");
        check(ie_infer_request_infer(request), "infer");
    }

    // Both outputs, heatmaps first.
    std::vector<float> outputs() {
        std::vector<float> all;
        for (const char* name : {"Mconv7_stage2_L2", "Mconv7_stage2_L1"}) {
            ie_blob_t* blob = nullptr;
            check(ie_infer_request_get_blob(request, name, &blob), "output");
            dimensions_t dims{};
            ie_blob_buffer_t buffer{};
            check(ie_blob_get_dims(blob, &dims), "dims");
            check(ie_blob_get_cbuffer(blob, &buffer), "buffer");
            size_t count = 1;
            for (size_t i = 0; i < dims.ranks; ++i) count *= dims.dims[i];
            const float* data = static_cast<const float*>(buffer.cbuffer);
            all.insert(all.end(), data, data + count);
            ie_blob_free(&blob);
        }
        return all;
    }

private:
    std::string weights;
    cv::Mat input;
    ie_core_t* core = nullptr;
    ie_network_t* network = nullptr;
    ie_executable_network_t* exe = nullptr;
    ie_infer_request_t* request = nullptr;
    ie_blob_t* inputBlob = nullptr;
};

// The reference outputs, computed once by OpenCV DNN.
const std::vector<float>& referenceOutputs() {
    static const std::vector<float> outputs = [] {
        Session session(fileText(irPath("xml")), "opencv", nullptr);
        session.frame();
        return session.outputs();
    }();
    return outputs;
}

void run(benchmark::State& state, const char* backend, const char* precision) {
    Session session(fileText(irPath("xml")), backend, precision);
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
