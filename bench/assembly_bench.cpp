// Time of the skeleton assembly block per frame: on the real network's maps
// for photos with several people, and on maps with many candidates in every
// channel.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/ie_api.hpp"

#include "vurko/human_pose_hll_block.hpp"
#include "vurko/limb_grouping.hpp"
#include "vurko/limb_scoring.hpp"
#include "vurko/peak_detection.hpp"

namespace {

using velk::processing::Context;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// The network's output size for a 456x256 input.
const cv::Size kMapSize(57, 32);
const cv::Size kInputSize(456, 256);

struct Frame {
    MapList heatmaps = std::make_shared<std::vector<cv::Mat>>();
    MapList pafs = std::make_shared<std::vector<cv::Mat>>();
};

enum class Fields { Random, Zero };

// Every channel holds isolated single-pixel maxima on every other row and
// column (464 of them, so the top-100 cut applies), with random values at or
// above the threshold. Random fields let about a tenth of all pairs of every
// limb pass, so that hundreds of thousands of chains are built and chosen;
// zero fields pass none and leave peak refinement and limb scoring alone.
Frame worstCaseFrame(Fields fields = Fields::Random) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> peakValue(0.3f, 1.0f);
    std::uniform_real_distribution<float> fieldValue(-1.0f, 1.0f);
    Frame frame;
    for (int channel = 0; channel < 19; ++channel) {
        cv::Mat map = cv::Mat::zeros(kMapSize, CV_32FC1);
        for (int y = 0; y < kMapSize.height; y += 2) {
            for (int x = 0; x < kMapSize.width; x += 2) {
                map.at<float>(y, x) = peakValue(random);
            }
        }
        frame.heatmaps->push_back(map);
    }
    for (int i = 0; i < 38; ++i) {
        cv::Mat map(kMapSize, CV_32FC1);
        for (int y = 0; y < kMapSize.height; ++y) {
            for (int x = 0; x < kMapSize.width; ++x) {
                map.at<float>(y, x) = fields == Fields::Random ? fieldValue(random) : 0.0f;
            }
        }
        frame.pafs->push_back(map);
    }
    return frame;
}

// A 32-bit fingerprint of every output bit that matters, so that speed work
// can show it changed no result.
double fingerprint(const std::vector<velk::vurko::Skeleton>& skeletons) {
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash = (hash ^ bytes[i]) * 16777619u;
        }
    };
    for (const auto& skeleton : skeletons) {
        mix(&skeleton.id, sizeof skeleton.id);
        for (const auto& [type, keypoint] : skeleton.keypoints) {
            mix(&type, sizeof type);
            mix(&keypoint.x, sizeof keypoint.x);
            mix(&keypoint.y, sizeof keypoint.y);
            mix(&keypoint.score, sizeof keypoint.score);
        }
    }
    return static_cast<double>(hash);
}

Context contextFor(const Frame& frame) {
    Context context;
    context.put("image@hpe_in", cv::Mat(kInputSize, CV_8UC3, cv::Scalar::all(128)));
    context.put("keypoint_heatmaps", frame.heatmaps);
    context.put("pafs", frame.pafs);
    context.put("window", cv::Rect_<float>(57.0f, 0.0f, 341.0f, 256.0f));
    return context;
}

std::string sharedDir() {
    const char* fromEnvironment = std::getenv("POSE_SHARED_DIR");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : POSE_SHARED_DIR_DEFAULT;
}

void check(IEStatusCode status, const char* what) {
    if (status != OK) {
        throw std::runtime_error(std::string(what) + ": " + ie_last_error());
    }
}

// The network input the pipeline makes of a frame: red-green-blue, scaled by
// one factor to fit 456x256, grey border split evenly.
cv::Mat letterbox(const cv::Mat& frame, cv::Rect_<float>& window) {
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    const float scale = std::min(static_cast<float>(kInputSize.height) / static_cast<float>(frame.rows),
                                 static_cast<float>(kInputSize.width) / static_cast<float>(frame.cols));
    const cv::Size scaled(static_cast<int>(std::round(static_cast<float>(frame.cols) * scale)),
                          static_cast<int>(std::round(static_cast<float>(frame.rows) * scale)));
    cv::Mat resized;
    cv::resize(rgb, resized, scaled, 0, 0, cv::INTER_LINEAR);
    const int top = (kInputSize.height - scaled.height) / 2;
    const int left = (kInputSize.width - scaled.width) / 2;
    cv::Mat input;
    cv::copyMakeBorder(resized, input, top, kInputSize.height - scaled.height - top, left,
                       kInputSize.width - scaled.width - left, cv::BORDER_CONSTANT, cv::Scalar::all(128));
    window = cv::Rect_<float>(static_cast<float>(left), static_cast<float>(top), static_cast<float>(scaled.width),
                              static_cast<float>(scaled.height));
    return input;
}

// One map per output channel, copied out of the engine's blob.
MapList mapsOf(ie_blob_t* blob) {
    dimensions_t dims{};
    check(ie_blob_get_dims(blob, &dims), "output size");
    ie_blob_buffer_t buffer{};
    check(ie_blob_get_cbuffer(blob, &buffer), "output data");
    const int channels = static_cast<int>(dims.dims[1]);
    const int rows = static_cast<int>(dims.dims[2]);
    const int cols = static_cast<int>(dims.dims[3]);
    auto maps = std::make_shared<std::vector<cv::Mat>>();
    auto* data = const_cast<float*>(static_cast<const float*>(buffer.cbuffer));
    for (int c = 0; c < channels; ++c) {
        maps->push_back(cv::Mat(rows, cols, CV_32FC1, data + static_cast<std::size_t>(c) * rows * cols).clone());
    }
    return maps;
}

// One run of the real network on a photo, through the engine layer.
Context realPhotoContext(const std::string& photo) {
    const std::string ir = sharedDir() + "/models/human-pose-estimation-0001/FP16-INT8/human-pose-estimation-0001";
    const cv::Mat frame = cv::imread(sharedDir() + "/media/" + photo);
    if (frame.empty()) {
        throw std::runtime_error("cannot read " + photo);
    }
    cv::Rect_<float> window;
    cv::Mat input = letterbox(frame, window);

    ie_core_t* core = nullptr;
    ie_network_t* network = nullptr;
    ie_executable_network_t* executable = nullptr;
    ie_infer_request_t* request = nullptr;
    ie_blob_t* inputBlob = nullptr;
    ie_blob_t* heatmaps = nullptr;
    ie_blob_t* pafs = nullptr;
    check(ie_core_create("", &core), "engine");
    check(ie_core_read_network(core, (ir + ".xml").c_str(), (ir + ".bin").c_str(), &network), "network");
    check(ie_network_set_input_precision(network, "data", U8), "input precision");
    ie_config_t noConfig{nullptr, nullptr, nullptr};
    check(ie_core_load_network(core, network, "CPU", &noConfig, &executable), "load");
    check(ie_exec_network_create_infer_request(executable, &request), "request");
    tensor_desc_t desc{};
    desc.layout = NHWC;
    desc.precision = U8;
    desc.dims.ranks = 4;
    desc.dims.dims[0] = 1;
    desc.dims.dims[1] = 3;
    desc.dims.dims[2] = static_cast<std::size_t>(input.rows);
    desc.dims.dims[3] = static_cast<std::size_t>(input.cols);
    check(ie_blob_make_memory_from_preallocated(&desc, input.data, input.total() * input.elemSize(), &inputBlob),
          "input");
    check(ie_infer_request_set_blob(request, "data", inputBlob), "set input");
    check(ie_infer_request_infer(request), "inference");
    check(ie_infer_request_get_blob(request, "Mconv7_stage2_L2", &heatmaps), "heatmaps");
    check(ie_infer_request_get_blob(request, "Mconv7_stage2_L1", &pafs), "pafs");

    Context context;
    context.put("image@hpe_in", input);
    context.put("keypoint_heatmaps", mapsOf(heatmaps));
    context.put("pafs", mapsOf(pafs));
    context.put("window", window);

    ie_blob_free(&heatmaps);
    ie_blob_free(&pafs);
    ie_blob_free(&inputBlob);
    ie_infer_request_free(&request);
    ie_exec_network_free(&executable);
    ie_network_free(&network);
    ie_core_free(&core);
    return context;
}

void BM_RealPhotoBlock(benchmark::State& state, const char* photo) {
    Context context = realPhotoContext(photo);
    velk::vurko::HumanPoseHLLBlock block;
    for (auto _ : state) {
        block(context);
    }
    const auto skeletons =
        velk::processing::getValue<std::shared_ptr<std::vector<velk::vurko::Skeleton>>>(context, "skeletons");
    state.counters["skeletons"] = static_cast<double>(skeletons->size());
    state.counters["fingerprint"] = fingerprint(*skeletons);
}
BENCHMARK_CAPTURE(BM_RealPhotoBlock, classroom_4p, "img_classroom_4p_seated.png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, group_3p, "img_group_3p_upperbody.png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealPhotoBlock, store_aisle_3p, "img_store_aisle_3p_occl_edgecut.png")
    ->Unit(benchmark::kMillisecond);

void BM_WorstCaseBlock(benchmark::State& state) {
    const Frame frame = worstCaseFrame(state.range(0) == 0 ? Fields::Random : Fields::Zero);
    Context context = contextFor(frame);
    velk::vurko::HumanPoseHLLBlock block;
    for (auto _ : state) {
        block(context);
    }
    const auto skeletons =
        velk::processing::getValue<std::shared_ptr<std::vector<velk::vurko::Skeleton>>>(context, "skeletons");
    state.counters["skeletons"] = static_cast<double>(skeletons->size());
    state.counters["fingerprint"] = fingerprint(*skeletons);
}
BENCHMARK(BM_WorstCaseBlock)->ArgName("zeroFields")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The stages on their own, to see where the time goes.
void BM_WorstCasePeaks(benchmark::State& state) {
    const Frame frame = worstCaseFrame();
    std::vector<velk::vurko::JointCandidates> candidates;
    for (auto _ : state) {
        candidates = velk::vurko::findJointCandidates(*frame.heatmaps, 18);
        benchmark::DoNotOptimize(candidates.data());
    }
    // Every candidate's position and score, as a skeleton each, for the fingerprint.
    std::vector<velk::vurko::Skeleton> asSkeletons;
    for (const auto& channel : candidates) {
        for (std::size_t i = 0; i < channel.positions.size(); ++i) {
            velk::vurko::Skeleton s;
            s.keypoints[velk::vurko::JOINT_TYPE_HEAD] = {channel.positions[i].x, channel.positions[i].y,
                                                         channel.scores[i], {}};
            asSkeletons.push_back(s);
        }
    }
    state.counters["fingerprint"] = fingerprint(asSkeletons);
}
BENCHMARK(BM_WorstCasePeaks)->Unit(benchmark::kMillisecond);

void BM_WorstCaseLimbs(benchmark::State& state) {
    const Frame frame = worstCaseFrame();
    const auto candidates = velk::vurko::findJointCandidates(*frame.heatmaps, 18);
    std::size_t edges = 0;
    for (auto _ : state) {
        const auto limbEdges = velk::vurko::scoreLimbs(velk::vurko::limbTable(), *frame.pafs, candidates);
        edges = 0;
        for (const auto& list : limbEdges) {
            edges += list.size();
        }
    }
    state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_WorstCaseLimbs)->Unit(benchmark::kMillisecond);

void BM_WorstCaseGrouping(benchmark::State& state) {
    const Frame frame = worstCaseFrame();
    const auto candidates = velk::vurko::findJointCandidates(*frame.heatmaps, 18);
    const auto limbEdges = velk::vurko::scoreLimbs(velk::vurko::limbTable(), *frame.pafs, candidates);
    const int necks = static_cast<int>(candidates[1].peaks.size());
    std::size_t chains = 0;
    for (int neck = 0; neck < necks; ++neck) {
        for (const auto& group : velk::vurko::chainGroupTable()) {
            chains += velk::vurko::enumerateChains(limbEdges, group, neck).size();
        }
    }
    state.counters["chains"] = static_cast<double>(chains);
    for (auto _ : state) {
        benchmark::DoNotOptimize(velk::vurko::groupLimbsIntoPersons(
            limbEdges, velk::vurko::chainGroupTable(), static_cast<int>(candidates[1].peaks.size())));
    }
}
BENCHMARK(BM_WorstCaseGrouping)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
