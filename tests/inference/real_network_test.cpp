// The shipped pose network through the whole engine: reading from files and
// from memory, reshaping, and what its heatmaps say about real photos.

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine_test_support.hpp"
#include "shared_paths.hpp"

using namespace engine_test;

namespace {

constexpr const char* kHeatmaps = "Mconv7_stage2_L2";
constexpr const char* kFields = "Mconv7_stage2_L1";

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Letterbox into the network's input: one scale for both axes, grey border split evenly.
cv::Mat letterbox(const cv::Mat& frame, int width, int height) {
    double scale = std::min(double(width) / frame.cols, double(height) / frame.rows);
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(int(frame.cols * scale), int(frame.rows * scale)));
    int top = (height - scaled.rows) / 2, left = (width - scaled.cols) / 2;
    cv::Mat out;
    cv::copyMakeBorder(scaled, out, top, height - scaled.rows - top, left, width - scaled.cols - left,
                       cv::BORDER_CONSTANT, cv::Scalar(128, 128, 128));
    return out;
}

// Everything the CNN block keeps: request plus the two output blobs fetched once.
struct Loaded {
    Executable exe;
    Request request;
    Blob heatmaps, fields;
    int width = 0, height = 0;
};

void load(ie_core_t* core, Network& network, double scale, Loaded& out) {
    ASSERT_EQ(ie_network_set_input_precision(network.handle, "data", U8), OK) << ie_last_error();
    input_shapes_t shapes{};
    ASSERT_EQ(ie_network_get_input_shapes(network.handle, &shapes), OK) << ie_last_error();
    ASSERT_EQ(shapes.shape_num, 1u);
    EXPECT_STREQ(shapes.shapes[0].name, "data");
    shapes.shapes[0].shape.dims[2] = size_t(float(shapes.shapes[0].shape.dims[2]) * float(scale));
    shapes.shapes[0].shape.dims[3] = size_t(float(shapes.shapes[0].shape.dims[3]) * float(scale));
    out.height = int(shapes.shapes[0].shape.dims[2]);
    out.width = int(shapes.shapes[0].shape.dims[3]);
    IEStatusCode reshaped = ie_network_reshape(network.handle, shapes);
    ie_network_input_shapes_free(&shapes);
    ASSERT_EQ(reshaped, OK) << ie_last_error();
    ie_config_t empty{nullptr, nullptr, nullptr};
    ASSERT_EQ(ie_core_load_network(core, network.handle, "CPU", &empty, &out.exe.handle), OK) << ie_last_error();
    ASSERT_EQ(ie_exec_network_create_infer_request(out.exe.handle, &out.request.handle), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_get_blob(out.request.handle, kHeatmaps, &out.heatmaps.handle), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_get_blob(out.request.handle, kFields, &out.fields.handle), OK) << ie_last_error();
}

void infer(Loaded& loaded, cv::Mat& input) {
    ASSERT_TRUE(input.isContinuous());
    Blob blob = wrap(input.data, input.total() * input.elemSize(), U8, NHWC,
                     {1, size_t(input.channels()), size_t(input.rows), size_t(input.cols)});
    ASSERT_EQ(ie_infer_request_set_blob(loaded.request.handle, "data", blob.handle), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_infer(loaded.request.handle), OK) << ie_last_error();
}

// Local maxima of the neck map above the threshold.
int neckPeaks(const ie_blob_t* heatmaps, float threshold) {
    std::vector<size_t> dims = dimsOf(heatmaps);
    int h = int(dims[2]), w = int(dims[3]);
    cv::Mat neck(h, w, CV_32F, const_cast<float*>(dataOf(heatmaps)) + size_t(h) * w);
    cv::Mat dilated;
    cv::dilate(neck, dilated, cv::Mat::ones(3, 3, CV_8U));
    int peaks = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (neck.at<float>(y, x) > threshold && neck.at<float>(y, x) >= dilated.at<float>(y, x)) ++peaks;
    return peaks;
}

class RealNetwork : public ::testing::Test {
protected:
    Core core;
};

TEST_F(RealNetwork, FromFilesGivesBothOutputsAtAnEighthOfTheInput) {
    Network network;
    ASSERT_EQ(ie_core_read_network(core.handle, pose_test::irXml().c_str(), nullptr, &network.handle), OK)
        << ie_last_error();
    size_t outputs = 0;
    ASSERT_EQ(ie_network_get_outputs_number(network.handle, &outputs), OK);
    std::vector<std::string> names;
    for (size_t i = 0; i < outputs; ++i) {
        char* name = nullptr;
        ASSERT_EQ(ie_network_get_output_name(network.handle, i, &name), OK);
        names.push_back(name);
        ie_network_name_free(&name);
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(kHeatmaps, kFields));

    Loaded loaded;
    load(core.handle, network, 1.0, loaded);
    // The request must outlive the network and the core it came from.
    ie_network_free(&network.handle);
    EXPECT_EQ(dimsOf(loaded.heatmaps.handle), (std::vector<size_t>{1, 19, 32, 57}));
    EXPECT_EQ(dimsOf(loaded.fields.handle), (std::vector<size_t>{1, 38, 32, 57}));
}

// Each photo with its count of clearly visible people (see the media manifest).
struct Photo {
    const char* file;
    int people;
};

TEST_F(RealNetwork, NeckPeaksMatchThePeopleInPhotos) {
    std::vector<uint8_t> xml = fileBytes(pose_test::irXml());
    std::vector<uint8_t> weights = fileBytes(pose_test::irBin());
    ASSERT_FALSE(xml.empty());
    Network network;
    ASSERT_EQ(readFromMemory(core.handle, std::string(xml.begin(), xml.end()), std::move(weights), network), OK)
        << ie_last_error();
    Loaded loaded;
    load(core.handle, network, 1.0, loaded);
    const Photo photos[] = {
        {"img_astronaut_1p.png", 1},
        {"img_cameraman_1p_edgecut.png", 1},
        {"img_store_aisle_3p_occl_edgecut.png", 3},
        {"img_classroom_4p_seated.png", 4},
        {"img_worker_backview_1p.png", 1},
        {"img_group_3p_upperbody.png", 3},
        {"neg_img_cat.png", 0},
    };
    for (const Photo& photo : photos) {
        cv::Mat frame = cv::imread(pose_test::mediaPath(photo.file));
        ASSERT_FALSE(frame.empty()) << photo.file;
        cv::Mat input = letterbox(frame, loaded.width, loaded.height);
        infer(loaded, input);
        EXPECT_EQ(neckPeaks(loaded.heatmaps.handle, 0.3f), photo.people) << photo.file;
    }
}

TEST_F(RealNetwork, ReshapedInputsScaleTheOutputs) {
    for (double scale : {0.5, 1.3}) {
        Network network;
        ASSERT_EQ(
            ie_core_read_network(core.handle, pose_test::irXml().c_str(), pose_test::irBin().c_str(), &network.handle),
            OK)
            << ie_last_error();
        Loaded loaded;
        load(core.handle, network, scale, loaded);
        cv::Mat frame = cv::imread(pose_test::mediaPath("img_group_3p_upperbody.png"));
        cv::Mat input = letterbox(frame, loaded.width, loaded.height);
        infer(loaded, input);
        std::vector<size_t> expected = {1, 19, size_t((loaded.height + 7) / 8), size_t((loaded.width + 7) / 8)};
        EXPECT_EQ(dimsOf(loaded.heatmaps.handle), expected) << scale;
        expected[1] = 38;
        EXPECT_EQ(dimsOf(loaded.fields.handle), expected) << scale;
        if (scale > 1.0) {
            EXPECT_EQ(neckPeaks(loaded.heatmaps.handle, 0.3f), 3);
        }
    }
}

}  // namespace
