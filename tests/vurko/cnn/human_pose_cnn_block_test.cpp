/*
 * Runs the pose network block on real photos and on unfit input, and constructs it from good and
 * bad configurations. A photo passes through the resize block into a Context, the network block
 * reads it from there, and the heatmaps and part affinity maps it writes back are checked for
 * shape, ownership and repeatability. The fixture's tests share one loaded block, while the
 * concurrency test builds its own because it changes the number of requests. The configuration
 * tests mostly look at which error construction ends with, since the message or path in it shows
 * how far the constructor got.
 */
#include "vurko/cnn/human_pose_cnn_block.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_test_support.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

namespace {

using velk::processing::Configuration;
using velk::processing::Context;
using velk::vurko::HumanPoseCNNBlock;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// The photo as the resize block hands it to the network.
cv::Mat letterboxed(const std::string& name) {
    Context context;
    velk::processing::put(context, context_key::image, cv::imread(pose_test::mediaPath(name), cv::IMREAD_COLOR));
    velk::vurko::ResizeHPEBlock resize(cv::Size(456, 256), 128);
    resize(context);
    // A photo that can't be read arrives as an empty Mat, which the resize block refuses with
    // cv::Exception, so a missing file fails the test before the network runs.
    return velk::processing::get(context, context_key::networkInput);
}

class CNNBlockTest : public ::testing::Test {
protected:
    // The network is loaded once for the whole suite. A test that changed the block's settings
    // would change them for the tests after it.
    static void SetUpTestSuite() { block = new HumanPoseCNNBlock(pose_test::irXml(), ""); }
    static void TearDownTestSuite() { delete block; }

    static HumanPoseCNNBlock* block;
};

HumanPoseCNNBlock* CNNBlockTest::block = nullptr;

TEST_F(CNNBlockTest, PlainNetworkGivesOwnedMapsOnAPhoto) {
    EXPECT_EQ(block->inputWidth(), 456);
    EXPECT_EQ(block->inputHeight(), 256);
    Context context;
    velk::processing::put(context, context_key::networkInput, letterboxed("img_astronaut_1p.png"));
    (*block)(context);

    // These shared pointers keep the first run's lists alive after the second run has replaced
    // them in the context, which the comparisons at the end rely on.
    const auto heatmaps = velk::processing::get(context, context_key::heatmaps);
    const auto pafs = velk::processing::get(context, context_key::pafs);
    ASSERT_EQ(heatmaps->size(), 19u);
    ASSERT_EQ(pafs->size(), 38u);
    for (const auto* list : {heatmaps.get(), pafs.get()}) {
        for (const cv::Mat& map : *list) {
            ASSERT_EQ(map.type(), CV_32FC1);
            ASSERT_EQ(map.size(), cv::Size(57, 32));
            ASSERT_TRUE(cv::checkRange(map));
        }
    }
    // One person: the neck map peaks clearly, the background map is mostly high.
    double neckPeak = 0;
    // Channel 1 is the neck and channel 18 the background. The limits are loose on purpose of
    // showing that the network responds to the photo, so they don't pin exact output.
    cv::minMaxLoc((*heatmaps)[1], nullptr, &neckPeak);
    EXPECT_GT(neckPeak, 0.3);
    EXPECT_GT(cv::mean((*heatmaps)[18])[0], 0.5);

    // Maps are copies: spoiling them changes nothing of the next run, and the
    // next run changes nothing of them.
    const cv::Mat neckBefore = (*heatmaps)[1].clone();
    (*heatmaps)[1].setTo(-7.0f);
    (*block)(context);
    const auto again = velk::processing::get(context, context_key::heatmaps);
    EXPECT_EQ(context.size(), 3u);  // outputs replaced, not added
    // The old list is still held here, so its address can't have been reused and different
    // pointers do mean different lists.
    EXPECT_NE(again.get(), heatmaps.get());
    // neckBefore is a deep clone; a plain Mat copy would share pixels with the map and have been
    // overwritten with -7 too.
    EXPECT_EQ(cv::norm((*again)[1], neckBefore, cv::NORM_INF), 0.0);
    // The comparison gives a mask of pixels that are no longer -7. An empty mask means the second
    // run wrote nothing into the first run's memory.
    EXPECT_EQ(cv::countNonZero((*heatmaps)[1] != -7.0f), 0);
}

TEST_F(CNNBlockTest, UnfitInputIsRefusedBeforeTheEngineSeesIt) {
    const cv::Mat good = letterboxed("img_astronaut_1p.png");
    // The 456-column cut-out below has the right size and type, but each row of 1368 bytes is
    // followed by 132 bytes of the wider image. Continuity is thus the one condition it breaks.
    cv::Mat wide(256, 500, CV_8UC3, cv::Scalar::all(0));
    const struct {
        const char* what;
        cv::Mat image;
    } cases[] = {
        {"empty", cv::Mat()},
        {"too small", cv::Mat(128, 228, CV_8UC3, cv::Scalar::all(0))},
        {"float", cv::Mat(256, 456, CV_32FC3, cv::Scalar::all(0))},
        {"one channel", cv::Mat(256, 456, CV_8UC1, cv::Scalar::all(0))},
        {"not continuous", wide(cv::Rect(0, 0, 456, 256))},
    };
    for (const auto& c : cases) {
        Context context;
        velk::processing::put(context, context_key::networkInput, c.image);
        try {
            (*block)(context);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& error) {
            // The message must name the context key. cv::Exception isn't a std::runtime_error, so
            // an error thrown by OpenCV itself would pass this handler and fail the test.
            EXPECT_NE(std::string(error.what()).find(context_key::networkInput.name), std::string::npos)
                << error.what();
        }
        // A refused input leaves no heatmaps behind, so later blocks can't mistake them for a
        // result.
        EXPECT_EQ(context.count(context_key::heatmaps.name), 0u) << c.what;
    }

    // An absent key is a different error from an unfit image: it comes from the property tree
    // lookup.
    Context missing;
    EXPECT_THROW((*block)(missing), boost::property_tree::ptree_bad_path);
}

// Every heatmap and part affinity map of a run, one above the other.
cv::Mat allMaps(const Context& context) {
    // Copies the list of Mat headers, so appending below doesn't lengthen the list stored in the
    // context.
    std::vector<cv::Mat> maps = *velk::processing::get(context, context_key::heatmaps);
    const auto pafs = velk::processing::get(context, context_key::pafs);
    maps.insert(maps.end(), pafs->begin(), pafs->end());
    cv::Mat all;
    // Copies the pixels into one new matrix: 19 + 38 = 57 maps of 32 rows give 1824 rows of 57
    // columns. One norm then compares a whole run.
    cv::vconcat(maps, all);
    return all;
}

// Runs on several threads at once each take a request of their own: every
// photo gets the maps it gets alone, however the runs interleave, and runs
// beyond the requests wait for one instead of sharing it.
TEST(CNNBlockConcurrency, RunsAtOnceGiveTheMapsOfRunsAlone) {
    HumanPoseCNNBlock block(pose_test::irXml(), "", "", {{"THREADS", "1"}});
    block.allowConcurrentRuns(2);
    const std::vector<std::string> photos = {"img_astronaut_1p.png", "img_group_3p_upperbody.png",
                                             "img_classroom_4p_seated.png"};
    // Reference maps come from the same block before any thread starts, so a later difference can
    // only come from running at once.
    std::vector<cv::Mat> inputs, alone;
    for (const std::string& photo : photos) {
        inputs.push_back(letterboxed(photo));
        Context context;
        velk::processing::put(context, context_key::networkInput, inputs.back());
        block(context);
        alone.push_back(allMaps(context));
    }

    constexpr int kRunsEach = 4;
    // Each thread appends to its own string, and the vector keeps its size while they run, so no
    // lock is needed.
    std::vector<std::string> differences(photos.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < photos.size(); ++k) {  // three threads on two requests
        // k is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them.
        threads.emplace_back([&, k] {
            for (int run = 0; run < kRunsEach; ++run) {
                Context context;
                velk::processing::put(context, context_key::networkInput, inputs[k]);
                block(context);
                // An infinity norm of 0 means that no pixel of any map differs, so even a small
                // leak from another photo's run shows.
                if (cv::norm(allMaps(context), alone[k], cv::NORM_INF) != 0.0)
                    differences[k] += " run " + std::to_string(run);
            }
        });
    }
    // The results may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t k = 0; k < photos.size(); ++k) EXPECT_EQ(differences[k], "") << photos[k];
}

// Configurations that name no existing model show, in the missing file's
// name, how the paths were joined; nothing is loaded.
TEST(CNNBlockConfiguration, PathsAreJoinedByPlainConcatenation) {
    pose_test::ScratchDir dir;
    std::filesystem::create_directories(dir.path() / "Vurko");
    // The weights case needs a model at the default path, so that the weights are the first file
    // found missing. Its content doesn't matter, as construction stops before reading it.
    pose_test::writeFileText(dir.path() / "Vurko" / "model.bin", "x");
    // The separator has to be added here because the block adds none: "cfg" and "Vurko/model.bin"
    // give "cfgVurko/model.bin".
    const std::string root = dir.path().string() + "/";

    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string missing;
    } cases[] = {
        {"no trailing separator", {{"ConfigurationDirectory", "cfg"}}, "cfgVurko/model.bin"},
        {"default model path", {{"ConfigurationDirectory", "cfg/"}}, "cfg/Vurko/model.bin"},
        {"model path", {{"ConfigurationDirectory", "cfg/"}, {"Vurko.ModelPath", "m.bin"}}, "cfg/m.bin"},
        {"weights path joined", {{"ConfigurationDirectory", root}, {"Vurko.WeightsPath", "w.bin"}}, root + "w.bin"},
        {"section wins over root",
         {{"ConfigurationDirectory", "cfg/"},
          {"Vurko.ModelPath", "root.bin"},
          {"Skeletonization.Vurko.ModelPath", "s.bin"}},
         "cfg/s.bin"},
        {"directory only from the root",
         {{"ConfigurationDirectory", "cfg/"}, {"Skeletonization.ConfigurationDirectory", "other/"}},
         "cfg/Vurko/model.bin"},
    };
    for (const auto& c : cases) {
        Configuration config;
        for (const auto& [key, value] : c.keys) {
            config.put(key, value);
        }
        try {
            HumanPoseCNNBlock block(config);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const boost::filesystem::filesystem_error& error) {
            // The path in the exception is the joined string as the block built it, so it's
            // compared whole.
            EXPECT_EQ(error.path1().string(), c.missing) << c.what;
        }
    }

    Configuration noDirectory;
    // A directory inside the section doesn't stand in for the one at the root, which is mandatory.
    noDirectory.put("Skeletonization.ConfigurationDirectory", "cfg/");
    EXPECT_THROW(HumanPoseCNNBlock block(noDirectory), boost::property_tree::ptree_bad_path);
}

TEST(CNNBlockConfiguration, ScaleFactorSetsTheInputSize) {
    // Sizes are cut off, not rounded: 1.3 * 456 = 592.8 gives 592 and 1.3 * 256 = 332.8 gives 332.
    // Blanks around the number are accepted, but text after it makes the value unreadable and the
    // factor falls back to 1.
    const struct {
        const char* what;
        std::string section;  // "" for the root
        const char* scale;    // nullptr: key absent
        int width;
        int height;
    } cases[] = {
        {"half", "", "0.5", 228, 128},
        {"up", "", "1.3", 592, 332},
        {"trailing text", "", "0.5x", 456, 256},
        {"blanks around", "", " 0.5 ", 228, 128},
        {"section without scale ignores the root's", "Skeletonization.", nullptr, 456, 256},
    };
    for (const auto& c : cases) {
        Configuration config;
        config.put("ConfigurationDirectory", pose_test::irDir() + "/");
        config.put(c.section + "Vurko.ModelPath", "human-pose-estimation-0001.xml");
        if (c.scale) {
            config.put(c.section + "Vurko.ScaleFactor", c.scale);
        } else {
            // The model path has created the section, so the block reads its settings from there.
            // This 0.5 at the root must then be ignored: the two places aren't merged key by key.
            config.put("Vurko.ScaleFactor", "0.5");
        }
        const HumanPoseCNNBlock block(config);
        EXPECT_EQ(block.inputWidth(), c.width) << c.what;
        EXPECT_EQ(block.inputHeight(), c.height) << c.what;
    }
}

// A network the engine reads but the block can't use fails construction with
// the engine's word on it, instead of running on with missing handles.
TEST(CNNBlockEngineStatus, UnusableNetworksFailConstruction) {
    // The smallest network that can be read: one 1x3x8x8 input wired straight to a result. It has
    // no layers that produce pose maps, and the input's name is the only part that varies.
    const auto tinyNetwork = [](const std::string& inputName) {
        return R"(<?xml version="1.0"?>
<net name="tiny" version="10"><layers>
<layer id="0" name=")" +
               inputName + R"(" type="Parameter" version="opset1"><data element_type="f32" shape="1,3,8,8"/>
<output><port id="0" precision="FP32"><dim>1</dim><dim>3</dim><dim>8</dim><dim>8</dim></port></output></layer>
<layer id="1" name="out" type="Result" version="opset1">
<input><port id="0"><dim>1</dim><dim>3</dim><dim>8</dim><dim>8</dim></port></input></layer>
</layers><edges><edge from-layer="0" from-port="0" to-layer="1" to-port="0"/></edges></net>
)";
    };
    // All three networks lack the pose outputs, so the expected texts also show the order of the
    // steps: a bad scale factor and a wrong input name are reported before the outputs are looked
    // up.
    const struct {
        const char* what;
        std::string xml;
        const char* expected;
        const char* scale;
    } cases[] = {
        {"no pose outputs", tinyNetwork("data"), "Mconv7_stage2_L2", "1"},
        {"no input named data", tinyNetwork("image"), "input precision", "1"},
        {"scale gives no input", tinyNetwork("data"), "Scale factor", "0"},
    };
    for (const auto& c : cases) {
        pose_test::ScratchDir dir;
        pose_test::writeFileText(dir.path() / "tiny.xml", c.xml);
        // Empty is enough, because an input wired to a result has no weights.
        pose_test::writeFileText(dir.path() / "tiny.bin", "");
        Configuration config;
        config.put("ConfigurationDirectory", dir.path().string() + "/");
        config.put("Vurko.ModelPath", "tiny.xml");
        config.put("Vurko.ScaleFactor", c.scale);
        try {
            HumanPoseCNNBlock block(config);
            ADD_FAILURE() << c.what << ": constructed";
        } catch (const std::runtime_error& error) {
            // Checking the text matters here, since a std::runtime_error of another origin, such
            // as a missing file, would reach this handler as well.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.what << ": " << error.what();
        }
    }
}

}  // namespace
