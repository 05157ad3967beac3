// One inference of the shipped pose network at 456x256, against a yardstick:
// the same network with the FakeQuantize layers on activations taken out,
// built from an edited copy of the description through the same reader.
// The yardstick measures what the exact activation quantization costs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

#include "inference/ie_api.hpp"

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

// Removes every FakeQuantize whose data input is computed (not a constant),
// connecting its consumers to its data input instead.
std::string withoutActivationQuantization(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) throw std::runtime_error("description does not parse");
    pugi::xml_node net = doc.child("net");
    std::map<std::string, pugi::xml_node> layers;
    for (pugi::xml_node layer : net.child("layers").children("layer")) layers[layer.attribute("id").value()] = layer;
    std::multimap<std::string, pugi::xml_node> edgesInto;
    for (pugi::xml_node edge : net.child("edges").children("edge"))
        edgesInto.insert({edge.attribute("to-layer").value(), edge});

    std::map<std::string, bool> constant;
    std::function<bool(const std::string&)> isConstant = [&](const std::string& id) {
        auto known = constant.find(id);
        if (known != constant.end()) return known->second;
        std::string type = layers[id].attribute("type").value();
        bool result = type == "Const";
        if (type != "Parameter" && type != "Const") {
            auto range = edgesInto.equal_range(id);
            result = range.first != range.second;
            for (auto it = range.first; it != range.second; ++it)
                result = result && isConstant(it->second.attribute("from-layer").value());
        }
        return constant[id] = result;
    };

    for (auto& entry : layers) {
        pugi::xml_node layer = entry.second;
        if (std::string(layer.attribute("type").value()) != "FakeQuantize") continue;
        const std::string& id = entry.first;
        pugi::xml_node dataEdge;
        auto range = edgesInto.equal_range(id);
        for (auto it = range.first; it != range.second; ++it)
            if (std::string(it->second.attribute("to-port").value()) == "0") dataEdge = it->second;
        if (!dataEdge || isConstant(dataEdge.attribute("from-layer").value())) continue;
        for (pugi::xml_node edge : net.child("edges").children("edge"))
            if (id == edge.attribute("from-layer").value()) {
                edge.attribute("from-layer").set_value(dataEdge.attribute("from-layer").value());
                edge.attribute("from-port").set_value(dataEdge.attribute("from-port").value());
            }
        for (auto it = range.first; it != range.second; ++it) net.child("edges").remove_child(it->second);
        edgesInto.erase(id);
        net.child("layers").remove_child(layer);
    }
    std::ostringstream out;
    doc.save(out);
    return out.str();
}

void check(IEStatusCode status, const char* what) {
    if (status != OK) throw std::runtime_error(std::string(what) + ": " + ie_last_error());
}

// A loaded request fed with a real photo, as the CNN block does it.
class Session {
public:
    explicit Session(const std::string& xml) {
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
        ie_config_t empty{nullptr, nullptr, nullptr};
        check(ie_core_load_network(core, network, "CPU", &empty, &exe), "load");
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

private:
    std::string weights;
    cv::Mat input;
    ie_core_t* core = nullptr;
    ie_network_t* network = nullptr;
    ie_executable_network_t* exe = nullptr;
    ie_infer_request_t* request = nullptr;
    ie_blob_t* inputBlob = nullptr;
};

void run(benchmark::State& state, bool quantizedActivations) {
    std::string xml = fileText(irPath("xml"));
    if (!quantizedActivations) xml = withoutActivationQuantization(xml);
    Session session(xml);
    session.frame();  // the first inference sets OpenCV's buffers up
    for (auto _ : state) session.frame();
}

void BM_FullNetwork(benchmark::State& state) { run(state, true); }
void BM_YardstickWithoutActivationFakeQuantize(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_YardstickWithoutActivationFakeQuantize)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(5.0);
BENCHMARK(BM_FullNetwork)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);

BENCHMARK_MAIN();
