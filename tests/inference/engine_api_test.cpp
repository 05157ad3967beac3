// What callers of the flat interface rely on: handle lifetimes, output blobs
// refilled in place, input blobs read at the next inference, reshaping, and
// clear statuses for misuse.

#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "engine_test_support.hpp"
#include "ir_writer.hpp"

using namespace engine_test;
using ::testing::HasSubstr;

namespace {

// data [1,3,4,6] -> 1x1 convolution to two channels -> "conv".
const std::vector<double> kWeights = {1, 2, 3, -1, 0.5, 0.25};

// Destruction runs from the last member to the first, so the request goes before the executable,
// the network and the core it was made from.
struct Loaded {
    Core core;
    Network network;
    Executable exe;
    Request request;
};

void read(Loaded& l) {
    IrWriter ir(10);
    int x = ir.input("data", {1, 3, 4, 6});
    int w = ir.constant("w", "f32", {2, 3, 1, 1}, kWeights);
    // A 1x1 kernel with stride 1 and no pads keeps the 4x6 size, so just the channel count
    // changes. Output channel 0 weighs the inputs by 1, 2, 3 and channel 1 by -1, 0.5, 0.25.
    int conv = ir.op("Convolution", "conv",
                     {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}}, {x, w},
                     {1, 2, 4, 6});
    ir.result(conv);
    ASSERT_EQ(readFromMemory(l.core.get(), ir.xml(), ir.weights, l.network), OK) << ie_last_error();
}

void load(Loaded& l) {
    ie_config_t empty{nullptr, nullptr, nullptr};
    ASSERT_EQ(ie_core_load_network(l.core.get(), l.network.get(), "CPU", &empty, l.exe.out()), OK) << ie_last_error();
    ASSERT_EQ(ie_exec_network_create_infer_request(l.exe.get(), l.request.out()), OK) << ie_last_error();
}

// Interleaved pixels whose channel values are (k, 2k, 3k) for pixel k.
std::vector<uint8_t> pixels(int height, int width, int k0) {
    std::vector<uint8_t> p;
    // Pixel k holds the bytes for k0 + k: with k0 = 9 the first pixel is (9, 18, 27). Values wrap
    // at 256.
    for (int k = 0; k < height * width; ++k)
        for (int c = 1; c <= 3; ++c) p.push_back(uint8_t((k0 + k) * c % 256));
    return p;
}

// Works out one output value from interleaved pixels. A pixel (k, 2k, 3k) gives 14k on channel 0
// and 0.75k on channel 1, so k = 5 gives 70 and 3.75.
float expectedConv(const std::vector<uint8_t>& p, int channel, int pixel) {
    float sum = 0;
    for (int c = 0; c < 3; ++c) sum += float(kWeights[size_t(channel * 3 + c)]) * p[size_t(pixel * 3 + c)];
    return sum;
}

TEST(EngineApi, OutputBlobIsRefilledByEveryInferenceAndOutlivesNetworkAndCore) {
    Loaded l;
    read(l);
    load(l);
    Blob out;
    ASSERT_EQ(ie_infer_request_get_blob(l.request.get(), "conv", out.out()), OK);
    l.network.reset();
    l.core.reset();
    EXPECT_EQ(dimsOf(out.get()), (std::vector<size_t>{1, 2, 4, 6}));
    // Taken once, before the first inference; the loop checks that the address stays the same and
    // reads the new values through it.
    const float* data = dataOf(out.get());
    for (int frame = 0; frame < 2; ++frame) {
        // The second frame starts at k = 40, so results left over from the first can't pass:
        // channel 0 of pixel 0 goes from 0 to 560.
        std::vector<uint8_t> p = pixels(4, 6, frame * 40);
        Blob in = wrap(p.data(), p.size(), U8, NHWC, {1, 3, 4, 6});
        ASSERT_EQ(ie_infer_request_set_blob(l.request.get(), "data", in.get()), OK) << ie_last_error();
        ASSERT_EQ(ie_infer_request_infer(l.request.get()), OK) << ie_last_error();
        EXPECT_EQ(dataOf(out.get()), data);
        // The input is interleaved but the output is planar: channel c starts at c * 24, where 24
        // is 4 rows of 6.
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 24; ++k) ASSERT_FLOAT_EQ(data[c * 24 + k], expectedConv(p, c, k)) << frame;
    }
}

TEST(EngineApi, InputBlobIsReadAtTheNextInference) {
    Loaded l;
    read(l);
    load(l);
    std::vector<uint8_t> p = pixels(4, 6, 0);
    Blob in = wrap(p.data(), p.size(), U8, NHWC, {1, 3, 4, 6});
    ASSERT_EQ(ie_infer_request_set_blob(l.request.get(), "data", in.get()), OK);
    in.reset();  // the request keeps what it needs of the handle
    // Pixel 5 now gets k = 14, so channel 0 must give 196; a copy taken at binding time would give
    // 70. std::copy writes into the buffer that was wrapped, so the address the request knows
    // stays valid.
    std::vector<uint8_t> later = pixels(4, 6, 9);
    std::copy(later.begin(), later.end(), p.begin());  // the pixels change after binding, before inferring
    ASSERT_EQ(ie_infer_request_infer(l.request.get()), OK) << ie_last_error();
    Blob out;
    ASSERT_EQ(ie_infer_request_get_blob(l.request.get(), "conv", out.out()), OK);
    EXPECT_FLOAT_EQ(dataOf(out.get())[5], expectedConv(p, 0, 5));
}

TEST(EngineApi, ReshapeChangesTheOutputSize) {
    Loaded l;
    read(l);
    ie::InputShapes owner;
    ASSERT_EQ(ie_network_get_input_shapes(l.network.get(), owner.out()), OK);
    // A reference into the owner: the edits below change the list that is passed to the reshape,
    // and after the reset it shows the cleared pointer.
    input_shapes_t& shapes = owner.list();
    ASSERT_EQ(shapes.shape_num, 1u);
    EXPECT_EQ(std::vector<size_t>(shapes.shapes[0].shape.dims, shapes.shapes[0].shape.dims + 4),
              (std::vector<size_t>{1, 3, 4, 6}));
    shapes.shapes[0].shape.dims[2] = 5;
    shapes.shapes[0].shape.dims[3] = 2;
    // Done before load(), because the executable is built from the network as it stands then.
    EXPECT_EQ(ie_network_reshape(l.network.get(), shapes), OK) << ie_last_error();
    EXPECT_EQ(owner.reset(), OK);
    EXPECT_EQ(shapes.shapes, nullptr);
    load(l);
    Blob out;
    ASSERT_EQ(ie_infer_request_get_blob(l.request.get(), "conv", out.out()), OK);
    EXPECT_EQ(dimsOf(out.get()), (std::vector<size_t>{1, 2, 5, 2}));
    // Holds 5 * 2 * 3 = 30 bytes, while the description below needs 3 * 4 * 6 = 72.
    std::vector<uint8_t> p = pixels(5, 2, 3);
    // Fewer bytes than the description says.
    tensor_desc_t tooLarge{NHWC, {4, {1, 3, 4, 6}}, U8};
    Blob wrongSize;
    EXPECT_EQ(ie_blob_make_memory_from_preallocated(&tooLarge, p.data(), p.size(), wrongSize.out()),
              PARAMETER_MISMATCH);
    EXPECT_THAT(ie_last_error(), HasSubstr("smaller than"));
    Blob in = wrap(p.data(), p.size(), U8, NHWC, {1, 3, 5, 2});
    ASSERT_EQ(ie_infer_request_set_blob(l.request.get(), "data", in.get()), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_infer(l.request.get()), OK) << ie_last_error();
    // Channel 1 starts after 5 * 2 = 10 values. Pixel 7 has k = 3 + 7 = 10, so the value is 7.5.
    EXPECT_FLOAT_EQ(dataOf(out.get())[10 + 7], expectedConv(p, 1, 7));
}

// One wrong call: `call` runs against a loaded network and returns its status, and `says` is text
// the error message must contain.
struct Misuse {
    const char* name;
    std::function<IEStatusCode(Loaded&)> call;
    IEStatusCode status;
    const char* says;
};

void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

// Has 360 bytes, more than the largest description below needs (144 for 1x3x4x6 at 16 bits), so
// wrapping succeeds and the failure comes from the call under test.
std::vector<uint8_t> gPixels(3 * 5 * 6 * 4);

const Misuse kMisuses[] = {
    {"input_of_other_size",
     [](Loaded& l) {
         Blob in = wrap(gPixels.data(), gPixels.size(), U8, NHWC, {1, 3, 5, 6});
         return ie_infer_request_set_blob(l.request.get(), "data", in.get());
     },
     PARAMETER_MISMATCH, "expects [1,3,4,6]"},
    {"input_of_16_bit",
     [](Loaded& l) {
         Blob in = wrap(gPixels.data(), gPixels.size(), I16, NCHW, {1, 3, 4, 6});
         return ie_infer_request_set_blob(l.request.get(), "data", in.get());
     },
     PARAMETER_MISMATCH, "U8 or FP32"},
    {"unknown_input",
     [](Loaded& l) {
         Blob in = wrap(gPixels.data(), gPixels.size(), U8, NHWC, {1, 3, 4, 6});
         return ie_infer_request_set_blob(l.request.get(), "image", in.get());
     },
     NOT_FOUND, "\"image\""},
    {"unknown_output",
     [](Loaded& l) {
         Blob out;
         return ie_infer_request_get_blob(l.request.get(), "heatmaps", out.out());
     },
     NOT_FOUND, "\"heatmaps\""},
    {"unknown_device",
     [](Loaded& l) {
         Executable exe;
         return ie_core_load_network(l.core.get(), l.network.get(), "GPU", nullptr, exe.out());
     },
     NOT_FOUND, "GPU"},
    {"configuration_key",
     [](Loaded& l) {
         Executable exe;
         // The device is right but the key isn't taken, which gives NOT_IMPLEMENTED where a wrong
         // name gives NOT_FOUND.
         ie_config_t config{"CPU_THREADS_NUM", "1", nullptr};
         return ie_core_load_network(l.core.get(), l.network.get(), "CPU", &config, exe.out());
     },
     NOT_IMPLEMENTED, "CPU_THREADS_NUM"},
    {"reshape_to_other_channels",
     [](Loaded& l) {
         // Four channels can't pass through weights made for three, so the message names the layer
         // that refused and not the input. The cast is there because the name field is a non-const
         // pointer.
         input_shape_t shape{const_cast<char*>("data"), {4, {1, 4, 4, 6}}};
         return ie_network_reshape(l.network.get(), input_shapes_t{&shape, 1});
     },
     PARAMETER_MISMATCH, "layer 'conv' (Convolution)"},
    {"reshape_of_unknown_input",
     [](Loaded& l) {
         input_shape_t shape{const_cast<char*>("image"), {4, {1, 3, 4, 6}}};
         return ie_network_reshape(l.network.get(), input_shapes_t{&shape, 1});
     },
     NOT_FOUND, "\"image\""},
    {"precision_of_unknown_input",
     [](Loaded& l) { return ie_network_set_input_precision(l.network.get(), "image", U8); }, NOT_FOUND, "\"image\""},
    {"null_request", [](Loaded&) { return ie_infer_request_infer(nullptr); }, GENERAL_ERROR, "request is null"},
    {"null_network",
     [](Loaded& l) {
         Executable exe;
         return ie_core_load_network(l.core.get(), nullptr, "CPU", nullptr, exe.out());
     },
     GENERAL_ERROR, "network is null"},
};

class EngineMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(EngineMisuse, GivesAStatusAndSaysWhy) {
    Loaded l;
    read(l);
    load(l);
    // The status comes first and the message is read right after it, since a later success clears
    // the message, as the last check here shows.
    EXPECT_EQ(GetParam().call(l), GetParam().status);
    EXPECT_THAT(ie_last_error(), HasSubstr(GetParam().says));
    // The request still works afterwards.
    std::vector<uint8_t> p = pixels(4, 6, 1);
    Blob in = wrap(p.data(), p.size(), U8, NHWC, {1, 3, 4, 6});
    ASSERT_EQ(ie_infer_request_set_blob(l.request.get(), "data", in.get()), OK);
    EXPECT_EQ(ie_infer_request_infer(l.request.get()), OK) << ie_last_error();
    EXPECT_STREQ(ie_last_error(), "");
}

// Test names come from the `name` field, so it has to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Calls, EngineMisuse, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

TEST(EngineApi, LastErrorBelongsToTheThreadThatFailed) {
    EXPECT_EQ(ie_infer_request_infer(nullptr), GENERAL_ERROR);
    std::string other = "unset";
    // Joined before `other` is read, so the two threads don't race. The value "unset" would remain
    // if the thread never wrote.
    std::thread([&] { other = ie_last_error(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_THAT(ie_last_error(), HasSubstr("ie_infer_request_infer"));
}

}  // namespace
