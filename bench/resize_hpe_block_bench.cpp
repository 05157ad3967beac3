// The letterbox stage per frame size; the network's forward pass (about 250 ms
// on this machine) is the yardstick it should stay far below.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "processing/context.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

namespace {

void BM_Letterbox(benchmark::State& state) {
    cv::Mat frame(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)), CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    velk::vurko::ResizeHPEBlock block(cv::Size(velk::vurko::defaultInputWidth, velk::vurko::defaultInputHeight),
                                      velk::vurko::letterboxBorder);
    for (auto _ : state) {
        velk::processing::Context context;
        velk::processing::put(context, context_key::image, frame);
        block(context);
        benchmark::DoNotOptimize(context);
    }
}

BENCHMARK(BM_Letterbox)
    ->Args({456, 256})
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
