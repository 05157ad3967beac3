#pragma once

// FakeQuantize's arithmetic, written once: folding, the OpenCV layer and the
// oneDNN passes all evaluate it through these functions, so that a folded
// constant and a computed value agree bit for bit.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

constexpr int64_t kMinLevels = 2;
constexpr int64_t kMaxLevels = 65536;

// One channel's ranges, with what the evaluation derives from them.
struct FqChannel {
    float inLow, low, high, inScale, outLow, outHigh, outStep;
};

// levels: kMinLevels to kMaxLevels (checked at load by the op's shape rule).
FqChannel fakeQuantizeChannel(float inLow, float inHigh, float outLow, float outHigh, int64_t levels);

// The node's `levels`; throws OUT_OF_BOUNDS naming the node when it is outside kMinLevels..kMaxLevels.
int64_t fakeQuantizeLevels(const Node& node);

// One entry per channel, or a single entry when every range is a single value.
// ranges: input_low, input_high, output_low, output_high, each one value or one per channel.
std::vector<FqChannel> fakeQuantizeChannels(const Node& node, const std::vector<const Tensor*>& ranges,
                                            int64_t channels);

// Nearest integer, ties to even, for |x| < 2^22 (level indices): the same
// result as nearbyint without a library call per element.
inline float roundHalfEven(float x) {
    constexpr float shift = 12582912.f;  // 1.5 * 2^23: adding it leaves no fraction bits (no -ffast-math here)
    return (x + shift) - shift;
}

// The level index of x clamped into [low, high]: 0 to levels - 1.
inline float fakeQuantizeLevel(float x, float low, float high, float inLow, float inScale) {
    const float t = std::min(std::max(x, low), high);
    return roundHalfEven((t - inLow) * inScale);
}

// The op's value: output_low at or below the input range, output_high above
// it, the level's value between. Both sides of each choice are computed, so
// that loops over arrays of the parameters have no branches and vectorise.
inline float fakeQuantizeValue(float x, float low, float high, float inLow, float inScale, float outLow, float outStep,
                               float outHigh) {
    const float q = fakeQuantizeLevel(x, low, high, inLow, inScale) * outStep + outLow;
    const float upper = x > high ? outHigh : q;
    return x <= low ? outLow : upper;
}

inline float fakeQuantizeValue(const FqChannel& ch, float x) {
    return fakeQuantizeValue(x, ch.low, ch.high, ch.inLow, ch.inScale, ch.outLow, ch.outStep, ch.outHigh);
}

}  // namespace engine
