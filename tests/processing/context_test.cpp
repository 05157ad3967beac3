/*
 * Pins down how a context stores and returns typed values by string key. Values go in through the
 * tree's own put or through typed keys, and come out through getValue or get, which throw one
 * exception type for an absent key and another for a stored value of a different type. Handles
 * such as matrices are shared rather than cloned. Each test builds its own context.
 */
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "processing/context.hpp"
#include "processing/context_key.hpp"

namespace {

using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;
using velk::processing::Context;
using velk::processing::getValue;

// The type name comes from typeid because its spelling depends on the compiler, so the expected
// text has to be built the same way.
template <typename T>
std::string badDataMessage() {
    return std::string("conversion of data to type \"") + typeid(T).name() + "\" failed";
}

TEST(ContextTree, MissingKeyIsBadPathNamingTheKey) {
    Context context;
    context.put("image", cv::Mat(2, 2, CV_8UC3));
    try {
        getValue<cv::Rect_<float>>(context, "window");
        FAIL() << "no exception";
    } catch (const ptree_bad_path& error) {
        EXPECT_STREQ(error.what(), "No such node (window)");
    }
}

// A read never converts: only exactly the stored type is accepted.
TEST(ContextTree, MistypedOrEmptyValueIsBadDataNamingTheType) {
    Context context;
    context.put("window", cv::Rect_<int>(1, 2, 3, 4));
    context.put("scale", 0.5);  // a double, not a float
    // This child exists but holds no value, so reading it is a type failure and not a missing key.
    context.put_child("empty", Context());

    try {
        getValue<cv::Rect_<float>>(context, "window");
        FAIL() << "no exception";
    } catch (const ptree_bad_data& error) {
        EXPECT_EQ(error.what(), badDataMessage<cv::Rect_<float>>());
    }
    try {
        getValue<float>(context, "scale");
        FAIL() << "no exception";
    } catch (const ptree_bad_data& error) {
        EXPECT_EQ(error.what(), badDataMessage<float>());
        // Spells the message out once in full, independently of the helper above; "f" is how GCC
        // and Clang name float.
        EXPECT_EQ(error.what(), std::string("conversion of data to type \"f\" failed"));
    }
    EXPECT_THROW(getValue<cv::Mat>(context, "empty"), ptree_bad_data);
}

TEST(ContextTree, PutReplacesAndKeepsOneChildPerKey) {
    Context context;
    context.put("scale", 1.0f);
    context.put("scale", 0.25f);
    EXPECT_EQ(context.size(), 1u);
    EXPECT_EQ(context.count("scale"), 1u);
    EXPECT_FLOAT_EQ(getValue<float>(context, "scale"), 0.25f);
}

// Matrices and map lists are stored as handles: the reader sees the writer's data.
TEST(ContextTree, MatricesAndListsShareTheirData) {
    Context context;
    cv::Mat image(4, 4, CV_8UC3, cv::Scalar::all(0));
    auto maps = std::make_shared<std::vector<cv::Mat>>(3);
    context.put("image", image);
    context.put("pafs", maps);

    // Written after the put on purpose: had the context cloned the pixels, the read below would
    // still see zeros.
    image.at<cv::Vec3b>(1, 1) = cv::Vec3b(9, 8, 7);
    EXPECT_EQ(getValue<cv::Mat>(context, "image").at<cv::Vec3b>(1, 1), cv::Vec3b(9, 8, 7));
    EXPECT_EQ(getValue<std::shared_ptr<std::vector<cv::Mat>>>(context, "pafs").get(), maps.get());
}

// A typed key stores what its type says, whatever the caller wrote: a double
// literal under a float key is read back as a float by the untyped reader too.
TEST(ContextTree, TypedKeysStoreTheKeysTypeAndReadItBack) {
    constexpr velk::processing::Key<float> scale{"scale"};
    constexpr velk::processing::Key<std::string> label{"label"};
    // Shares its name with the float key but not its type, so a read through it finds the entry
    // and then fails on the type.
    constexpr velk::processing::Key<double> scaleAsDouble{"scale"};
    Context context;
    // The literal is a double. Stored as such, it would make the getValue<float> below throw; the
    // key turns it into 0.5f first.
    velk::processing::put(context, scale, 0.5);
    velk::processing::put(context, label, "text");
    EXPECT_FLOAT_EQ(velk::processing::get(context, scale), 0.5f);
    EXPECT_FLOAT_EQ(getValue<float>(context, "scale"), 0.5f);
    EXPECT_EQ(velk::processing::get(context, label), "text");
    EXPECT_THROW(velk::processing::get(context, scaleAsDouble), ptree_bad_data);
    EXPECT_THROW(velk::processing::get(context, velk::processing::Key<float>{"missing"}), ptree_bad_path);
}

}  // namespace
