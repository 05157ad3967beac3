/*
 * Checks the configuration readers against small property trees built in memory. Trees are filled
 * through dotted keys and read back with the readers, whose results are compared with known
 * values. Float parsing runs from a table of texts, while the other tests cover the choice between
 * a section and the root, and a required key that is absent. The tests share no state.
 */
#include <string>

#include <gtest/gtest.h>

#include "processing/configuration.hpp"

namespace {

using velk::processing::Configuration;
using velk::processing::configurationSection;
using velk::processing::readConfigFloat;
using velk::processing::readConfigString;
using velk::processing::requireConfigString;

struct FloatCase {
    const char* name;
    const char* text;
    float expected;
};

class ConfigFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(ConfigFloat, ParsesOrFallsBack) {
    Configuration config;
    config.put("Vurko.ScaleFactor", GetParam().text);
    EXPECT_FLOAT_EQ(readConfigFloat(config, "Vurko.ScaleFactor", 1.0f), GetParam().expected) << GetParam().text;
}

// Rows that parse expect a number other than the fallback 1.0, so a reader that gave up could not
// pass them. The whole text must be one number: padding is accepted, but "1.5x" and "1.5 2" both
// give 1.0.
INSTANTIATE_TEST_SUITE_P(Values, ConfigFloat,
                         testing::Values(FloatCase{"Plain", "1.5", 1.5f}, FloatCase{"Padded", "  1.5\t ", 1.5f},
                                         FloatCase{"Half", "0.5", 0.5f}, FloatCase{"Negative", "-2", -2.0f},
                                         FloatCase{"Exponent", "1e1", 10.0f}, FloatCase{"TrailingLetter", "1.5x", 1.0f},
                                         FloatCase{"Letters", "abc", 1.0f}, FloatCase{"Empty", "", 1.0f},
                                         FloatCase{"TwoNumbers", "1.5 2", 1.0f}),
                         [](const testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

TEST(ConfigFloat, MissingKeyGivesTheFallback) {
    EXPECT_FLOAT_EQ(readConfigFloat(Configuration(), "Vurko.ScaleFactor", 1.0f), 1.0f);
}

// Once "Skeletonization" exists, the root is not consulted for section keys.
TEST(ConfigSection, SectionShadowsTheRoot) {
    Configuration config;
    config.put("Vurko.ScaleFactor", "2.0");
    // Dots split the path, so inside the section the key is Vurko.ModelPath. The root's 2.0
    // differs from the fallback 1.0, which tells below which of them was read.
    config.put("Skeletonization.Vurko.ModelPath", "m.bin");
    const Configuration& section = configurationSection(config);
    EXPECT_NE(&section, &config);
    EXPECT_FLOAT_EQ(readConfigFloat(section, "Vurko.ScaleFactor", 1.0f), 1.0f);
    EXPECT_EQ(readConfigString(section, "Vurko.ModelPath", "Vurko/model.bin"), "m.bin");
    EXPECT_EQ(readConfigString(section, "Vurko.WeightsPath", ""), "");

    Configuration plain;
    plain.put("Vurko.ScaleFactor", "2.0");
    EXPECT_EQ(&configurationSection(plain), &plain);
    EXPECT_FLOAT_EQ(readConfigFloat(configurationSection(plain), "Vurko.ScaleFactor", 1.0f), 2.0f);
}

TEST(ConfigRequired, MissingValueIsBadPath) {
    Configuration config;
    // The same name one level down must not satisfy a lookup made on the root.
    config.put("Skeletonization.ConfigurationDirectory", "ignored/");
    try {
        requireConfigString(config, "ConfigurationDirectory");
        FAIL() << "no exception";
    } catch (const boost::property_tree::ptree_bad_path& error) {
        EXPECT_STREQ(error.what(), "No such node (ConfigurationDirectory)");
    }
    config.put("ConfigurationDirectory", "cfg");
    EXPECT_EQ(requireConfigString(config, "ConfigurationDirectory"), "cfg");
}

}  // namespace
