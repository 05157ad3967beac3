// The Convert op kind: its entry of the op table.

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

// Truncates towards zero, then clamps to T's range: for int8_t, 200.7 gives 127 and -3.9 gives -3.
// NaN is caught first because it has no integer value to cast to.
template <typename T>
float saturate(float v) {
    if (std::isnan(v)) return 0.f;
    double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<float>(static_cast<T>(std::min(std::max(std::trunc(double(v)), lo), hi)));
}

TensorPtr foldConvert(const Node& node, const std::vector<TensorPtr>& in) {
    std::string to = attribute(node, "destination_type", "f32");
    // Works on a copy, so the shape carries over and the input constant stays unchanged.
    auto out = std::make_shared<Tensor>(*in[0]);
    bool integer = to == "i8" || to == "u8" || to == "i32" || to == "i64" || to == "i16" || to == "u16" ||
                   to == "u32" || to == "u64";
    // Values remain stored as floats whatever the destination; f16 only rounds them through half
    // precision, and f32 leaves them alone.
    for (float& v : out->values) {
        if (to == "f16")
            v = static_cast<float>(cv::float16_t(v));
        else if (to == "i8")
            v = saturate<int8_t>(v);
        else if (to == "u8")
            v = saturate<uint8_t>(v);
        else if (integer)
            v = saturate<int32_t>(v);
        else if (to != "f32")
            fail(node, "unsupported destination_type \"" + to + "\"", NOT_IMPLEMENTED);
    }
    out->isInteger = integer;
    if (integer && !in[0]->isInteger) {
        // Runs after the loop, so the integers are taken from the values already truncated and
        // clamped.
        out->integers.assign(out->values.begin(), out->values.end());
    } else if (!integer) {
        out->integers.clear();
    }
    return out;
}

}  // namespace

const OpKind& convert() {
    static const OpKind kind = {OpId::Convert, "Convert",     1,  1,      nullptr, sameAsInput,
                                foldConvert,   {{"Convert"}}, {}, nullptr};
    return kind;
}

}  // namespace engine::ops
