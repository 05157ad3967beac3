// The shipped pose network through the whole engine: reading from files and
// from memory, reshaping, and what its heatmaps say about real photos.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine_test_support.hpp"
#include "instruction_set_cap.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"

using namespace engine_test;

namespace {

// Output layer names: the first has 19 maps and the second 38, on the same grid.
constexpr const char* kHeatmaps = "Mconv7_stage2_L2";
constexpr const char* kFields = "Mconv7_stage2_L1";

// Letterbox into the network's input: one scale for both axes, grey border split evenly.
cv::Mat letterbox(const cv::Mat& frame, int width, int height) {
    // The smaller ratio makes the frame fit on both axes. A 912x502 frame into 456x256 is scaled
    // by 0.5 to 456x251.
    double scale = std::min(double(width) / frame.cols, double(height) / frame.rows);
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(int(frame.cols * scale), int(frame.rows * scale)));
    // An odd row or column goes to the bottom or right: 5 spare rows give 2 above and 3 below.
    // Taking the far side by subtraction makes the result exactly width by height.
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
    // The input size after scaling, set by load(); frames have to be letterboxed to it.
    int width = 0, height = 0;
};

// config: null for the engine's defaults.
void load(ie_core_t* core, Network& network, double scale, Loaded& out, const ie_config_t* config = nullptr) {
    ASSERT_EQ(ie_network_set_input_precision(network.get(), "data", U8), OK) << ie_last_error();
    ie::InputShapes owner;
    ASSERT_EQ(ie_network_get_input_shapes(network.get(), owner.out()), OK) << ie_last_error();
    input_shapes_t& shapes = owner.list();
    ASSERT_EQ(shapes.shape_num, 1u);
    EXPECT_STREQ(shapes.shapes[0].name, "data");
    // The product is truncated: 256 rows at scale 1.3 become 332. The sizes kept in `out` are read
    // back from here, so they include that truncation.
    shapes.shapes[0].shape.dims[2] = size_t(float(shapes.shapes[0].shape.dims[2]) * float(scale));
    shapes.shapes[0].shape.dims[3] = size_t(float(shapes.shapes[0].shape.dims[3]) * float(scale));
    out.height = int(shapes.shapes[0].shape.dims[2]);
    out.width = int(shapes.shapes[0].shape.dims[3]);
    ASSERT_EQ(ie_network_reshape(network.get(), shapes), OK) << ie_last_error();
    ie_config_t empty{nullptr, nullptr, nullptr};
    // Precision and shape are set first, because the executable is built from the network as it
    // stands here.
    ASSERT_EQ(ie_core_load_network(core, network.get(), "CPU", config ? config : &empty, out.exe.out()), OK)
        << ie_last_error();
    ASSERT_EQ(ie_exec_network_create_infer_request(out.exe.get(), out.request.out()), OK) << ie_last_error();
    // Fetched before any inference and read after each one; this relies on the request refilling
    // the same blobs.
    ASSERT_EQ(ie_infer_request_get_blob(out.request.get(), kHeatmaps, out.heatmaps.out()), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_get_blob(out.request.get(), kFields, out.fields.out()), OK) << ie_last_error();
}

void infer(Loaded& loaded, cv::Mat& input) {
    // The pixels are handed over as one flat buffer, so rows must follow each other without gaps.
    ASSERT_TRUE(input.isContinuous());
    // The blob borrows the pixels, so `input` must live until the inference below returns. Dims
    // are given in the order N, C, H, W even though the layout is NHWC.
    Blob blob = wrap(input.data, input.total() * input.elemSize(), U8, NHWC,
                     {1, size_t(input.channels()), size_t(input.rows), size_t(input.cols)});
    ASSERT_EQ(ie_infer_request_set_blob(loaded.request.get(), "data", blob.get()), OK) << ie_last_error();
    ASSERT_EQ(ie_infer_request_infer(loaded.request.get()), OK) << ie_last_error();
}

// Local maxima of the neck map above the threshold.
int neckPeaks(const ie_blob_t* heatmaps, float threshold) {
    std::vector<size_t> dims = dimsOf(heatmaps);
    int h = int(dims[2]), w = int(dims[3]);
    // Skipping h * w floats lands on map 1. The Mat is a view of the blob, not a copy; its
    // constructor needs the const_cast, and the data is just read.
    cv::Mat neck(h, w, CV_32F, const_cast<float*>(dataOf(heatmaps)) + size_t(h) * w);
    cv::Mat dilated;
    // A 3x3 dilation gives each cell the maximum around it, so a cell equal to its dilated value
    // is a local maximum. Equal neighbours on a flat top each count.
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
    // The weights path is null here; the same call with an explicit path is in the scaling test.
    ASSERT_EQ(ie_core_read_network(core.get(), pose_test::irXml().c_str(), nullptr, network.out()), OK)
        << ie_last_error();
    size_t outputs = 0;
    ASSERT_EQ(ie_network_get_outputs_number(network.get(), &outputs), OK);
    std::vector<std::string> names;
    for (size_t i = 0; i < outputs; ++i) {
        ie::Text name;
        ASSERT_EQ(ie_network_get_output_name(network.get(), i, name.out()), OK);
        names.push_back(name.str());
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(kHeatmaps, kFields));

    Loaded loaded;
    load(core.get(), network, 1.0, loaded);
    // The request must outlive the network and the core it came from.
    network.reset();
    EXPECT_EQ(dimsOf(loaded.heatmaps.get()), (std::vector<size_t>{1, 19, 32, 57}));
    EXPECT_EQ(dimsOf(loaded.fields.get()), (std::vector<size_t>{1, 38, 32, 57}));
}

// Each photo with its count of clearly visible people (see the media manifest).
struct Photo {
    const char* file;
    int people;
};

TEST_F(RealNetwork, NeckPeaksMatchThePeopleInPhotos) {
    std::vector<uint8_t> xml = pose_test::readFileBytes(pose_test::irXml());
    std::vector<uint8_t> weights = pose_test::readFileBytes(pose_test::irBin());
    ASSERT_FALSE(xml.empty());
    Network network;
    // The helper frees the weights when it returns, so the load and the inferences below show that
    // the network doesn't depend on the caller's buffer.
    ASSERT_EQ(readFromMemory(core.get(), std::string(xml.begin(), xml.end()), std::move(weights), network), OK)
        << ie_last_error();
    Loaded loaded;
    load(core.get(), network, 1.0, loaded);
    const Photo photos[] = {
        {"img_astronaut_1p.png", 1},
        {"img_cameraman_1p_edgecut.png", 1},
        {"img_store_aisle_3p_occl_edgecut.png", 3},
        {"img_classroom_4p_seated.png", 4},
        {"img_worker_backview_1p.png", 1},
        {"img_group_3p_upperbody.png", 3},
        {"neg_img_cat.png", 0},
    };
    // One request serves photos of different sizes, since each is letterboxed to the same input.
    // The cat photo expects 0 and so catches false peaks.
    for (const Photo& photo : photos) {
        cv::Mat frame = cv::imread(pose_test::mediaPath(photo.file));
        ASSERT_FALSE(frame.empty()) << photo.file;
        cv::Mat input = letterbox(frame, loaded.width, loaded.height);
        infer(loaded, input);
        EXPECT_EQ(neckPeaks(loaded.heatmaps.get(), 0.3f), photo.people) << photo.file;
    }
}

TEST_F(RealNetwork, ReshapedInputsScaleTheOutputs) {
    for (double scale : {0.5, 1.3}) {
        // Read afresh for each scale: load() multiplies the network's current shape, so reusing
        // one network would apply 1.3 on top of 0.5.
        Network network;
        ASSERT_EQ(
            ie_core_read_network(core.get(), pose_test::irXml().c_str(), pose_test::irBin().c_str(), network.out()), OK)
            << ie_last_error();
        Loaded loaded;
        load(core.get(), network, scale, loaded);
        cv::Mat frame = cv::imread(pose_test::mediaPath("img_group_3p_upperbody.png"));
        cv::Mat input = letterbox(frame, loaded.width, loaded.height);
        infer(loaded, input);
        // Rounds up: an input of 332 gives (332 + 7) / 8 = 42, where plain division gives 41.
        std::vector<size_t> expected = {1, 19, size_t((loaded.height + 7) / 8), size_t((loaded.width + 7) / 8)};
        EXPECT_EQ(dimsOf(loaded.heatmaps.get()), expected) << scale;
        expected[1] = 38;
        EXPECT_EQ(dimsOf(loaded.fields.get()), expected) << scale;
        // Peaks are counted at the larger scale alone; at half size just the shapes are checked.
        if (scale > 1.0) {
            EXPECT_EQ(neckPeaks(loaded.heatmaps.get(), 0.3f), 3);
        }
    }
}

// Whether the value at (y, x) is at least `lead` above each of its eight neighbours.
bool leadsItsNeighbours(const cv::Mat& map, int y, int x, float lead) {
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int ny = y + dy, nx = x + dx;
            if ((dy == 0 && dx == 0) || ny < 0 || nx < 0 || ny >= map.rows || nx >= map.cols) continue;
            if (map.at<float>(y, x) - map.at<float>(ny, nx) < lead) return false;
        }
    return true;
}

// Local maxima above threshold in the keypoint maps (the last map is the background): (map, row, column).
// With `lead` above 0, only maxima that stand at least that far above every neighbour.
std::vector<std::array<int, 3>> keypointPeaks(const ie_blob_t* heatmaps, float threshold, float lead = 0.f) {
    std::vector<size_t> dims = dimsOf(heatmaps);
    int maps = int(dims[1]), h = int(dims[2]), w = int(dims[3]);
    std::vector<std::array<int, 3>> peaks;
    for (int k = 0; k + 1 < maps; ++k) {
        cv::Mat map(h, w, CV_32F, const_cast<float*>(dataOf(heatmaps)) + size_t(k) * h * w);
        cv::Mat dilated;
        cv::dilate(map, dilated, cv::Mat::ones(3, 3, CV_8U));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (map.at<float>(y, x) > threshold && map.at<float>(y, x) >= dilated.at<float>(y, x) &&
                    (lead <= 0.f || leadsItsNeighbours(map, y, x, lead)))
                    peaks.push_back({k, y, x});
    }
    return peaks;
}

// `most` is the largest absolute difference and `mean` the average over the values.
struct Difference {
    double most = 0, mean = 0;
};

Difference difference(const ie_blob_t* a, const ie_blob_t* b) {
    // The number of values comes from the shape of `a` alone, so `b` must have the same shape;
    // 1x19x32x57 gives 34656.
    size_t count = 1;
    for (size_t d : dimsOf(a)) count *= d;
    Difference out;
    for (size_t i = 0; i < count; ++i) {
        double d = std::fabs(double(dataOf(a)[i]) - double(dataOf(b)[i]));
        out.most = std::max(out.most, d);
        out.mean += d / double(count);
    }
    return out;
}

// oneDNN in one precision against OpenCV DNN running the FakeQuantize
// definition in float: outputs within max 0.12 and mean 5e-4, and every
// keypoint peak of the reference that leads its neighbours by `peakLead`
// found at most one cell away.
void expectOneDnnMatchesTheReference(ie_core_t* core, const char* precision, float peakLead) {
    ie_config_t opencv{"BACKEND", "opencv", nullptr};
    ie_config_t chosen{"INFERENCE_PRECISION", precision, nullptr};
    ie_config_t onednn{"BACKEND", "onednn", &chosen};
    const std::string name = std::string("onednn ") + precision;
    Loaded reference, candidate;
    for (auto [loaded, config] : {std::pair<Loaded*, ie_config_t*>{&reference, &opencv}, {&candidate, &onednn}}) {
        Network network;
        ASSERT_EQ(ie_core_read_network(core, pose_test::irXml().c_str(), nullptr, network.out()), OK)
            << ie_last_error();
        load(core, network, 1.0, *loaded, config);
    }
    // The cap took effect: the kernels use the instruction set it names.
    ie::Text text;
    ASSERT_EQ(ie_exec_network_get_report(candidate.exe.get(), text.out()), OK) << ie_last_error();
    if (!pose_test::instructionSetCap().empty())
        EXPECT_NE(text.str().find("instruction set: " + pose_test::lowerCase(pose_test::instructionSetCap()) + "\n"),
                  std::string::npos)
            << text.str();
    for (const char* file : {"img_group_3p_upperbody.png", "img_classroom_4p_seated.png", "img_astronaut_1p.png"}) {
        cv::Mat frame = cv::imread(pose_test::mediaPath(file));
        ASSERT_FALSE(frame.empty()) << file;
        cv::Mat input = letterbox(frame, reference.width, reference.height);
        infer(reference, input);
        auto expected = keypointPeaks(reference.heatmaps.get(), 0.1f, peakLead);
        infer(candidate, input);
        for (auto [got, want] : {std::pair{candidate.heatmaps.get(), reference.heatmaps.get()},
                                 std::pair{candidate.fields.get(), reference.fields.get()}}) {
            Difference d = difference(got, want);
            EXPECT_LE(d.most, 0.12) << name << " on " << file;
            EXPECT_LE(d.mean, 5e-4) << name << " on " << file;
        }
        auto found = keypointPeaks(candidate.heatmaps.get(), 0.05f);
        for (const auto& peak : expected) {
            bool near = std::any_of(found.begin(), found.end(), [&](const std::array<int, 3>& p) {
                return p[0] == peak[0] && std::abs(p[1] - peak[1]) <= 1 && std::abs(p[2] - peak[2]) <= 1;
            });
            EXPECT_TRUE(near) << name << " on " << file << ": no peak near map " << peak[0] << " (" << peak[1] << ", "
                              << peak[2] << ")";
        }
    }
}

// Int8, the default: its integer sums are exact under every instruction set (registered once per cap), so
// every peak of the reference counts.
TEST_F(RealNetwork, OneDnnMatchesTheOpenCvReferenceOnPhotos) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    expectOneDnnMatchesTheReference(core.get(), "int8", 0.f);
}

// Float: its sums follow each instruction set's kernels, and a FakeQuantize turns a last-bit difference into
// a whole step, so where two cells of a weak ridge are within 0.02 of each other, which of them is the
// maximum is the kernels' choice (on AVX2 a 0.113 peak led its neighbour by 0.004). Such ties are left out;
// every clear peak must stay. Registered once per cap like int8.
TEST_F(RealNetwork, OneDnnFloatMatchesTheOpenCvReferenceOnPhotos) {
    if (const std::string why = pose_test::capBeyondThisMachine(); !why.empty()) GTEST_SKIP() << why;
    expectOneDnnMatchesTheReference(core.get(), "f32", 0.02f);
}

// The requests of one executable network share its weights and kernels; each
// has tensors and scratch of its own. Three requests running at once, on three
// photos, each give exactly what a request running alone gives.
TEST_F(RealNetwork, RequestsRunningAtOnceGiveEachTheAnswerOfARunAlone) {
    const char* const files[] = {"img_group_3p_upperbody.png", "img_classroom_4p_seated.png", "img_astronaut_1p.png"};
    constexpr int kRounds = 4;
    ie_config_t threads{"THREADS", "2", nullptr};
    ie_config_t f32{"INFERENCE_PRECISION", "f32", &threads};
    ie_config_t opencv{"BACKEND", "opencv", &threads};
    for (auto [name, config] :
         {std::pair<const char*, ie_config_t*>{"onednn int8", &threads}, {"onednn f32", &f32}, {"opencv", &opencv}}) {
        Network network;
        ASSERT_EQ(ie_core_read_network(core.get(), pose_test::irXml().c_str(), nullptr, network.out()), OK)
            << ie_last_error();
        Loaded first;
        load(core.get(), network, 1.0, first, config);
        std::vector<cv::Mat> inputs;
        std::vector<std::vector<float>> alone;
        for (const char* file : files) {
            cv::Mat frame = cv::imread(pose_test::mediaPath(file));
            ASSERT_FALSE(frame.empty()) << file;
            inputs.push_back(letterbox(frame, first.width, first.height));
            infer(first, inputs.back());
            const size_t count =
                dimsOf(first.heatmaps.get())[1] * dimsOf(first.heatmaps.get())[2] * dimsOf(first.heatmaps.get())[3];
            alone.emplace_back(dataOf(first.heatmaps.get()), dataOf(first.heatmaps.get()) + count);
        }
        struct Run {
            Request request;
            Blob heatmaps, input;
            std::vector<int> wrong;  // rounds whose heatmaps differ from the lone run's
        };
        std::vector<Run> runs(std::size(files));
        for (size_t k = 0; k < runs.size(); ++k) {
            Run& run = runs[k];
            ASSERT_EQ(ie_exec_network_create_infer_request(first.exe.get(), run.request.out()), OK) << ie_last_error();
            ASSERT_EQ(ie_infer_request_get_blob(run.request.get(), kHeatmaps, run.heatmaps.out()), OK);
            cv::Mat& input = inputs[k];
            run.input = wrap(input.data, input.total() * input.elemSize(), U8, NHWC,
                             {1, size_t(input.channels()), size_t(input.rows), size_t(input.cols)});
            ASSERT_EQ(ie_infer_request_set_blob(run.request.get(), "data", run.input.get()), OK) << ie_last_error();
        }
        std::vector<std::thread> threadsRunning;
        for (size_t k = 0; k < runs.size(); ++k)
            threadsRunning.emplace_back([&run = runs[k], &expected = alone[k]] {
                for (int round = 0; round < kRounds; ++round)
                    if (ie_infer_request_infer(run.request.get()) != OK ||
                        std::memcmp(dataOf(run.heatmaps.get()), expected.data(), expected.size() * sizeof(float)))
                        run.wrong.push_back(round);
            });
        for (std::thread& thread : threadsRunning) thread.join();
        for (size_t k = 0; k < runs.size(); ++k)
            EXPECT_THAT(runs[k].wrong, ::testing::IsEmpty()) << name << " on " << files[k];
    }
}

}  // namespace
