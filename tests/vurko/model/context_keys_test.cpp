#include "vurko/model/context_keys.hpp"

#include <string>

#include <gtest/gtest.h>

namespace context_key = velk::vurko::context_key;

// The keys are an interface other blocks and callers rely on by their text:
// renaming a constant must not change what goes into the context.
TEST(ContextKeys, KeepTheirTexts) {
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {context_key::image.name, "image"},
        {context_key::networkInput.name, "image@hpe_in"},
        {context_key::window.name, "window"},
        {context_key::scale.name, "scale"},
        {context_key::heatmaps.name, "keypoint_heatmaps"},
        {context_key::pafs.name, "pafs"},
        {context_key::skeletons.name, "skeletons"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.key), c.text);
    }
}
