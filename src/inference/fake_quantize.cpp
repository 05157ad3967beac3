/*
 * Works out the constants behind each channel's quantisation from the node's level count and its
 * four range tensors, checking the level count before it builds an entry.
 */
#include "inference/fake_quantize.hpp"

#include <string>

namespace engine {

FqChannel fakeQuantizeChannel(float inLow, float inHigh, float outLow, float outHigh, int64_t levels) {
    const float steps = static_cast<float>(levels - 1);
    FqChannel ch;
    ch.inLow = inLow;
    ch.outLow = outLow;
    ch.outHigh = outHigh;
    // low and high are ordered for clamping, while inLow keeps the node's order, so a reversed
    // input range gives a negative inScale.
    ch.low = std::min(inLow, inHigh);
    ch.high = std::max(inLow, inHigh);
    // An input range of 0 to 2 with 5 levels gives 2. Equal bounds make this infinite, but
    // fakeQuantizeValue then picks outLow or outHigh instead of the level's value.
    ch.inScale = steps / (inHigh - inLow);
    ch.outStep = (outHigh - outLow) / steps;
    return ch;
}

int64_t fakeQuantizeLevels(const Node& node) {
    const int64_t levels = integerAttribute(node, "levels", 0);
    if (levels < kMinLevels || levels > kMaxLevels)
        throw EngineError(OUT_OF_BOUNDS, describe(node) + ": levels must be " + std::to_string(kMinLevels) + " to " +
                                             std::to_string(kMaxLevels));
    return levels;
}

std::vector<FqChannel> fakeQuantizeChannels(const Node& node, const std::vector<const Tensor*>& ranges,
                                            int64_t channels) {
    const int64_t levels = fakeQuantizeLevels(node);
    size_t count = 1;
    for (const Tensor* r : ranges) count = std::max(count, r->values.size());
    auto at = [](const Tensor* t, int64_t c) { return t->values[t->values.size() == 1 ? 0 : static_cast<size_t>(c)]; };
    std::vector<FqChannel> out;
    for (int64_t c = 0; c < (count == 1 ? 1 : channels); ++c)
        out.push_back(
            fakeQuantizeChannel(at(ranges[0], c), at(ranges[1], c), at(ranges[2], c), at(ranges[3], c), levels));
    return out;
}

}  // namespace engine
