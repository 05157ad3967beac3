/*
 * Runs the pose model tool as a child process and judges it from outside: by exit status, by
 * printed text and by the files it leaves. Most fixture tests start from a freshly generated key
 * file, have the tool pack the network with it, then load the result through the CNN block, the
 * tool's own check or a plain RC4 pass. The maps that come back are compared with known shapes, a
 * visible person, or the maps of the plain network. The tests without the fixture need no keys;
 * they read the report of a check on the plain network, or the version and help text. Everything
 * goes through one helper that merges both output streams, so a test can search a single string.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "instruction_set_cap.hpp"
#include "model_test_support.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"
#include "utils/binaryio/binary_records.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/container/model_keys.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

namespace {

using velk::processing::Context;
using velk::vurko::HumanPoseCNNBlock;
using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// Outcome of one finished run. The status is the exit code, or -1 when the process did not exit by
// itself, for instance because a signal ended it; no test expects -1, so a crash fails the status
// check.
struct ToolRun {
    int status;
    std::string output;  // stdout and stderr
};

// Single quotes keep the shell from splitting words at spaces or expanding them. Nothing is
// escaped, so a word must not contain a single quote itself.
std::string quoted(const std::string& word) { return "'" + word + "'"; }

// Builds a shell command, runs it to the end and returns its status with its text. The child
// inherits this process's environment, which the instruction set test relies on. Only a failure of
// popen throws; a tool that can't be started shows up as a nonzero status from the shell.
ToolRun tool(const std::vector<std::string>& words) {
    std::string command = quoted(POSE_MODEL_TOOL);
    for (const auto& word : words) {
        command += " " + quoted(word);
    }
    // popen in read mode captures only stdout, so error messages reach the tests only through this
    // redirection.
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("can't run the tool");
    }
    ToolRun run{-1, ""};
    std::array<char, 4096> chunk;
    std::size_t got = 0;
    // Drain the pipe to its end before closing it: a child with much to print would otherwise
    // block on a full pipe or be cut off while writing.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        run.output.append(chunk.data(), got);
    }
    const int raw = pclose(pipe);
    // pclose gives a wait status, not the exit code: on Linux an exit with 2 arrives as 512, and
    // WEXITSTATUS turns it back into 2.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// The network's two outputs, one matrix per channel, in channel order.
struct Maps {
    std::vector<cv::Mat> heatmaps;
    std::vector<cv::Mat> pafs;
};

// The photo as the pipeline hands it to the network (red-green-blue), or in
// the blue-green-red order a network trained that way expects.
cv::Mat networkInput(bool blueFirst) {
    Context context;
    velk::processing::put(context, context_key::image,
                          cv::imread(pose_test::mediaPath("img_astronaut_1p.png"), cv::IMREAD_COLOR));
    // cv::Size takes the width first, so this is the 256 rows by 456 columns that the tool's check
    // reports as 1x3x256x456.
    velk::vurko::ResizeHPEBlock resize(cv::Size(456, 256), 128);
    resize(context);
    cv::Mat input = velk::processing::get(context, context_key::networkInput);
    if (blueFirst) {
        cv::cvtColor(input, input, cv::COLOR_RGB2BGR);
    }
    return input;
}

// Each call uses its own context, so two inputs can go through the same block without the maps of
// one replacing those of the other in the context. Copying the vectors copies matrix headers; the
// pixels stay shared.
Maps infer(HumanPoseCNNBlock& block, const cv::Mat& input) {
    Context context;
    velk::processing::put(context, context_key::networkInput, input);
    block(context);
    return {*velk::processing::get(context, context_key::heatmaps), *velk::processing::get(context, context_key::pafs)};
}

// Largest absolute difference of any pixel in any pair of maps: if two pairs differ by at most
// 0.0004 and 0.002, the result is 0.002. Differing counts are recorded as a failure, and the loop
// then stays within the shorter list. Two empty lists give 0, so check the shapes of at least one
// side first.
double maxDifference(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, cv::norm(a[i], b[i], cv::NORM_INF));
    }
    return worst;
}

// The ASSERT lines leave only this helper, not the calling test, but they keep the indexing below
// within range. The map size is the network input divided by 8: 456 / 8 = 57 columns and 256 / 8 =
// 32 rows.
void expectShapes(const Maps& maps) {
    ASSERT_EQ(maps.heatmaps.size(), 19u);
    ASSERT_EQ(maps.pafs.size(), 38u);
    EXPECT_EQ(maps.heatmaps[0].size(), cv::Size(57, 32));
    EXPECT_EQ(maps.pafs[37].size(), cv::Size(57, 32));
}

// A person on the photo: the neck map peaks clearly.
void expectPerson(const Maps& maps) {
    // The caller goes on even when the shape check has failed, hence at(), which throws on a
    // missing map instead of reading past the end.
    double neckPeak = 0;
    cv::minMaxLoc(maps.heatmaps.at(1), nullptr, &neckPeak);
    EXPECT_GT(neckPeak, 0.3);
}

// Gives each test its own directory and key file, so tests can reuse names such as model.bin. When
// key generation fails in SetUp, googletest skips the test body, so the bodies can count on a key
// file being there.
class PoseModelToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyFile = dir / "model.keys";
        const ToolRun run = tool({"keygen", keyFile});
        ASSERT_EQ(run.status, 0) << run.output;
    }

    pose_test::ScratchDir dir;
    std::string keyFile;
};

TEST_F(PoseModelToolTest, KeygenWritesPrivateFreshKeysAndNeverOverwrites) {
    namespace fs = std::filesystem;
    // The mask drops the set-id and sticky bits, leaving the nine access bits, which must equal
    // 0600.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string first = pose_test::readFileText(keyFile);
    {
        // Loading the file through the library's own reader shows that it understands what the
        // tool wrote. Comparing 128 bytes of two keys catches a generator that repeats one key for
        // several kinds.
        velk::vurko::ModelKeys keys(
            keyFile, {velk::vurko::ModelKeyKind::Zip, velk::vurko::ModelKeyKind::Xml, velk::vurko::ModelKeyKind::Bin});
        EXPECT_NE(
            std::memcmp(keys.data(velk::vurko::ModelKeyKind::Zip), keys.data(velk::vurko::ModelKeyKind::Xml), 128), 0);
    }

    // The refusal has to show in three ways: status 1, a message, and a file whose text is still
    // the one read before.
    const ToolRun again = tool({"keygen", keyFile});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("exists"), std::string::npos) << again.output;
    EXPECT_EQ(pose_test::readFileText(keyFile), first);

    ASSERT_EQ(tool({"keygen", dir / "other.keys"}).status, 0);
    EXPECT_NE(pose_test::readFileText(dir / "other.keys"), first);
    EXPECT_EQ(tool({"keygen"}).status, 2);
}

TEST_F(PoseModelToolTest, PackedContainerRunsLikeThePlainNetwork) {
    const std::string model = dir / "model.bin";
    const ToolRun pack =
        tool({"pack", "--keys", keyFile, "--xml", pose_test::irXml(), "--bin", pose_test::irBin(), "--out", model});
    ASSERT_EQ(pack.status, 0) << pack.output;
    // Forty characters from well inside the key file must not turn up in the output. The slice is
    // long enough that ordinary messages won't match it by chance.
    EXPECT_EQ(pack.output.find(pose_test::readFileText(keyFile).substr(60, 40)), std::string::npos);

    HumanPoseCNNBlock block(model, "", keyFile);
    const Maps maps = infer(block, networkInput(false));
    expectShapes(maps);
    expectPerson(maps);
}

TEST_F(PoseModelToolTest, SeparateFilesPassTheCheckAndDumpTheMaps) {
    const std::string xml = dir / "net.xml.enc";
    const std::string bin = dir / "net.bin.enc";
    const ToolRun pack = tool({"pack-separate", "--keys", keyFile, "--xml", pose_test::irXml(), "--bin",
                               pose_test::irBin(), "--out-xml", xml, "--out-bin", bin});
    ASSERT_EQ(pack.status, 0) << pack.output;

    const std::string dump = dir / "maps.dump";
    const ToolRun check = tool({"check", "--keys", keyFile, "--model", xml, "--weights", bin, "--image",
                                pose_test::mediaPath("img_astronaut_1p.png"), "--dump", dump});
    ASSERT_EQ(check.status, 0) << check.output;
    // Shapes read batch, channels, rows, columns. The timing lines are matched by their prefix
    // only, since the numbers differ from run to run.
    for (const char* line : {"input data: 1x3x256x456", "Mconv7_stage2_L2: 1x19x32x57", "Mconv7_stage2_L1: 1x38x32x57",
                             "load: ", "inference: "}) {
        EXPECT_NE(check.output.find(line), std::string::npos) << line << " in\n" << check.output;
    }
    // Times to a tenth of a millisecond, then what the assembly found: the astronaut, with her joints.
    EXPECT_TRUE(std::regex_search(check.output, std::regex("\ninference: [0-9]+\\.[0-9] ms\n"))) << check.output;
    // The pattern spans two lines, so the count and the first person's entry must follow each
    // other directly.
    EXPECT_TRUE(std::regex_search(check.output, std::regex("\npeople: 1\nperson 1: [0-9]+ joints\n"))) << check.output;

    namespace bio = velk::utils::binaryio;
    std::ifstream in(dump, std::ios::binary);
    Maps dumped;
    // The order of this list is the order of the records in the dump: heatmaps first, then part
    // affinity fields. Each record is a name, then channels, rows and columns, then the floats of
    // one channel after another. Swapping the entries would fail on the names.
    for (const auto& [name, maps] :
         {std::pair{"Mconv7_stage2_L2", &dumped.heatmaps}, std::pair{"Mconv7_stage2_L1", &dumped.pafs}}) {
        EXPECT_EQ(bio::loadStringBin(in), name);
        const int channels = bio::loadIntBin(in);
        const int rows = bio::loadIntBin(in);
        const int cols = bio::loadIntBin(in);
        // Checked before the sizes are used for allocation and reading, so a misread header stops
        // the test here. The channel count is judged later, by the shape check on the collected
        // maps.
        ASSERT_EQ(rows, 32);
        ASSERT_EQ(cols, 57);
        for (int c = 0; c < channels; ++c) {
            cv::Mat map(rows, cols, CV_32FC1);
            // A newly allocated matrix has no gaps between rows, so all 32 * 57 = 1824 floats can
            // be read in one go from the first row's pointer.
            bio::loadFloats(map.ptr<float>(), rows * cols, in);
            maps->push_back(map);
        }
    }
    // Reading the last byte does not set the end-of-file flag; only trying to read beyond it does.
    // The peek makes that attempt, so bytes left after the second record fail the test.
    in.peek();
    EXPECT_TRUE(in.eof());
    expectShapes(dumped);
    expectPerson(dumped);
}

TEST_F(PoseModelToolTest, ReversedNetworkFedRGBMatchesTheOriginalFedBGR) {
    const std::string model = dir / "model.bin";
    const ToolRun pack = tool({"pack", "--keys", keyFile, "--xml", pose_test::irXml(), "--bin", pose_test::irBin(),
                               "--out", model, "--reverse-input-channels"});
    ASSERT_EQ(pack.status, 0) << pack.output;

    HumanPoseCNNBlock reversed(model, "", keyFile);
    const Maps maps = infer(reversed, networkInput(false));
    expectShapes(maps);

    HumanPoseCNNBlock original(pose_test::irXml(), "");
    const Maps blueFirst = infer(original, networkInput(true));
    // Reversing the weights' channels and reversing the image's channels should cancel out, so
    // both runs must agree within a small tolerance rather than bit for bit.
    EXPECT_LT(maxDifference(maps.heatmaps, blueFirst.heatmaps), 1e-3);
    EXPECT_LT(maxDifference(maps.pafs, blueFirst.pafs), 1e-3);
    // The comparison means something only if channel order matters to the network.
    const Maps redFirst = infer(original, networkInput(false));
    EXPECT_GT(maxDifference(redFirst.heatmaps, blueFirst.heatmaps), 1e-2);
}

// Only the bytes of the reported constants change, and the description not at all.
TEST_F(PoseModelToolTest, ReversalRewritesOnlyTheReportedConstants) {
    // Separate output files let the description and the weights be decrypted and compared on their
    // own, with no archive in between.
    const ToolRun pack =
        tool({"pack-separate", "--keys", keyFile, "--xml", pose_test::irXml(), "--bin", pose_test::irBin(), "--out-xml",
              dir / "x", "--out-bin", dir / "b", "--reverse-input-channels"});
    ASSERT_EQ(pack.status, 0) << pack.output;

    velk::vurko::ModelKeys keys(keyFile, {velk::vurko::ModelKeyKind::Xml, velk::vurko::ModelKeyKind::Bin});
    model_test::Key xmlKey{};
    model_test::Key binKey{};
    std::memcpy(xmlKey.data(), keys.data(velk::vurko::ModelKeyKind::Xml), 128);
    std::memcpy(binKey.data(), keys.data(velk::vurko::ModelKeyKind::Bin), 128);
    const std::string originalXml = pose_test::readFileText(pose_test::irXml());
    const std::string originalBin = pose_test::readFileText(pose_test::irBin());
    // RC4 is its own inverse, so applying it with the same key to the packed file yields the plain
    // text. Full equality also shows that the file holds nothing besides the encrypted
    // description.
    EXPECT_EQ(pose_test::rc4(xmlKey, pose_test::readFileText(dir / "x")), originalXml);
    const std::string reversed = pose_test::rc4(binKey, pose_test::readFileText(dir / "b"));
    // The loop below indexes both strings with one counter, and the offsets from the description
    // hold for both only if nothing has moved.
    ASSERT_EQ(reversed.size(), originalBin.size());

    // Byte ranges of the constants the tool says it rewrote.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(originalXml.data(), originalXml.size()));
    std::vector<std::pair<std::size_t, std::size_t>> allowed;
    for (const auto layer : document.child("net").child("layers").children("layer")) {
        const std::string name = layer.attribute("name").value();
        // The newline in the searched text ends the name, so a layer whose name is merely the
        // start of a reported one is not let in: conv1 does not match a line about conv1_1.
        if (pack.output.find("reversed the input channels of " + name + "\n") != std::string::npos) {
            // The range is half open: offset 100 with size 12 allows bytes 100 to 111.
            const std::size_t offset = layer.child("data").attribute("offset").as_ullong();
            allowed.emplace_back(offset, offset + layer.child("data").attribute("size").as_ullong());
        }
    }
    ASSERT_FALSE(allowed.empty()) << pack.output;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < reversed.size(); ++i) {
        if (reversed[i] != originalBin[i]) {
            ++changed;
            const bool inside = std::any_of(allowed.begin(), allowed.end(),
                                            [i](const auto& range) { return i >= range.first && i < range.second; });
            // ASSERT stops at the first stray byte; in a large weights file an EXPECT could print
            // a failure for a huge number of them.
            ASSERT_TRUE(inside) << "byte " << i << " changed outside the reported constants";
        }
    }
    // Without this, a tool that reports a reversal but leaves the weights as they were would pass
    // the loop.
    EXPECT_GT(changed, 0u);
}

TEST_F(PoseModelToolTest, FailuresAreReportedWithoutKeyMaterial) {
    const std::string badKeys = dir / "bad.keys";
    // A recognisable stand-alone run of letters in the place of a key, so that any echo of it in
    // an error message can be found.
    const std::string secretLooking(256, 'z');
    pose_test::writeFileText(badKeys, "zip " + secretLooking + "\n");
    const std::string notIr = dir / "not_ir.xml";
    pose_test::writeFileText(notIr, "<html/>");
    pose_test::writeFileText(dir / "empty.bin", "");
    std::string oneLevel = pose_test::readFileText(pose_test::irXml());
    // The replaced text, levels="256", is 12 characters long. If the description had no such
    // attribute, find would return npos and replace would throw, so the case can't silently run on
    // an unchanged file.
    oneLevel.replace(oneLevel.find("levels=\"256\""), 12, "levels=\"1\"");
    pose_test::writeFileText(dir / "one_level.xml", oneLevel);
    const std::string garbage = dir / "garbage.bin";
    pose_test::writeFileText(garbage, std::string("\x93\x11 not a zip archive at all", 28));

    // Status 2 stands for a command line the tool can't accept, status 1 for a well-formed command
    // that failed. The case with one level leaves out the reversal option, so the range of levels
    // has to be checked in plain packing too.
    const struct {
        const char* what;
        std::vector<std::string> words;
        int status;
        std::string expected;
    } cases[] = {
        {"unknown command", {"unpack"}, 2, "unknown command"},
        {"missing option",
         {"pack", "--keys", keyFile, "--xml", pose_test::irXml(), "--bin", pose_test::irBin()},
         2,
         "--out is required"},
        {"bad key file",
         {"pack", "--keys", badKeys, "--xml", pose_test::irXml(), "--bin", pose_test::irBin(), "--out", dir / "o"},
         1,
         "line 1"},
        {"missing key file",
         {"pack", "--keys", dir / "none", "--xml", pose_test::irXml(), "--bin", pose_test::irBin(), "--out", dir / "o"},
         1,
         dir / "none"},
        {"not an IR to reverse",
         {"pack", "--keys", keyFile, "--xml", notIr, "--bin", dir / "empty.bin", "--out", dir / "o",
          "--reverse-input-channels"},
         1,
         "Can't reverse"},
        {"levels out of range",
         {"pack", "--keys", keyFile, "--xml", dir / "one_level.xml", "--bin", pose_test::irBin(), "--out", dir / "o"},
         1,
         "levels must be 2 to 65536"},
        {"missing model", {"check", "--model", dir / "absent.bin"}, 1, "absent.bin"},
        {"not a container", {"check", "--keys", keyFile, "--model", garbage}, 1, "pose_model_tool: Can't read model."},
        {"plain but no network",
         {"check", "--keys", keyFile, "--model", notIr},
         1,
         "pose_model_tool: Can't read the plain network"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.words);
        // EXPECT lets the remaining cases run after one has failed; the label tells which one it
        // was.
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.what << ": " << run.output;
        // Looking for just the first 12 characters also catches a message that quotes a shortened
        // key.
        EXPECT_EQ(run.output.find(secretLooking.substr(0, 12)), std::string::npos) << c.what;
    }
}

// The check names the instruction set oneDNN runs (lowered by a cap) and,
// where the int8 kernels add pairs of products in 16 bits with saturation, the
// route of each convolution that is not one plain kernel; the profile shows
// the first halves of split weights as steps of their own.
TEST(PoseModelToolCheck, NamesTheInstructionSetAndTheRoutes) {
    // The routes flag says whether the special routes must appear; with VNNI they must be absent,
    // since its kernels add the products in 32 bits. The 16-bit sum can overflow: 255 * 127 * 2 =
    // 64770 is above 32767, while weights of magnitude 64 give at most 255 * 64 * 2 = 32640, which
    // fits.
    const struct {
        const char* cap;
        const char* isa;
        bool routes;
    } cases[] = {
        {"AVX2", "avx2", true}, {"AVX512_CORE", "avx512_core", true}, {"AVX512_CORE_VNNI", "avx512_core_vnni", false}};
    for (const auto& c : cases) {
        if (!pose_test::missingFlags(c.cap).empty()) continue;  // this CPU lacks it: the cap would have no effect
        ::setenv("ONEDNN_MAX_CPU_ISA", c.cap, 1);
        // The cap is set just before this run and removed right after it, ahead of the first
        // ASSERT, which could leave the test early and pass the cap on to later runs. One repeat
        // is enough, as no times are compared.
        const ToolRun run = tool({"check", "--model", pose_test::irXml(), "--repeat", "1", "--profile-layers"});
        ::unsetenv("ONEDNN_MAX_CPU_ISA");
        ASSERT_EQ(run.status, 0) << run.output;
        // The closing newline matters: without it, avx512_core would also be found in
        // avx512_core_vnni.
        EXPECT_NE(run.output.find(std::string("instruction set: ") + c.isa + "\n"), std::string::npos) << run.output;
        // The first convolution reads the signed network input; conv2_1/sep has large weights side by side.
        const bool shifted =
            run.output.find("layer 'conv1' (Convolution): int8: s8 source read as u8 with a zero point\n") !=
            std::string::npos;
        const bool split = run.output.find("layer 'conv2_1/sep' (Convolution): int8: weights run as two halves\n") !=
                           std::string::npos;
        // Equality checks both directions: a route missing where it is needed fails, and so does
        // one reported where it is not.
        EXPECT_EQ(shifted, c.routes) << c.cap << "\n" << run.output;
        EXPECT_EQ(split, c.routes) << c.cap << "\n" << run.output;
        EXPECT_EQ(run.output.find("conv2_1/sep (first half)") != std::string::npos, c.routes) << c.cap;
    }
}

// The version and the usage go to stdout with status 0: the manual pages are made from them.
// One line per step of the network with its time and share, the kernel that
// ran named by its library, and totals that add up to the steps' sum.
TEST(PoseModelToolLayerProfile, EveryStepIsTimedAndTheTotalsAddUp) {
    const struct {
        const char* backend;
        int steps;           // at least
        const char* kernel;  // of the convolutions
    } cases[] = {{"onednn", 58, "conv"}, {"opencv", 58, "opencv Convolution"}};
    for (const auto& c : cases) {
        const ToolRun run =
            tool({"check", "--model", pose_test::irXml(), "--backend", c.backend, "--repeat", "3", "--profile-layers"});
        ASSERT_EQ(run.status, 0) << run.output;
        // Parsing starts at the table's title, so earlier lines of the report can't be taken for
        // steps.
        const std::size_t table = run.output.find("layer profile (median of 3 runs, ms):\n");
        ASSERT_NE(table, std::string::npos) << run.output;
        std::istringstream lines(run.output.substr(table));
        std::string line;
        std::getline(lines, line);  // title
        std::getline(lines, line);  // column names
        // The total starts at -1 so that a table without its closing line fails the checks after
        // the loop.
        double sum = 0.0, shares = 0.0, total = -1.0;
        int steps = 0, convolutions = 0;
        std::set<std::string> convolutionLayers;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            // rfind with position 0 tests whether the line starts with the text. This line, with
            // the colon, closes the table; it holds the number of steps, one word, then the total
            // time.
            if (line.rfind("total: ", 0) == 0) {
                std::string word;
                int counted = 0;
                fields >> word >> counted >> word >> total;
                EXPECT_EQ(counted, steps) << line;
                break;
            }
            // Other summary lines, without the colon, are skipped; counted as steps, they would
            // add the same time twice.
            if (line.rfind("total ", 0) == 0) continue;
            double ms = 0.0, share = 0.0;
            std::string kind, kernel;
            fields >> ms >> share;
            // Reading the share stops at the percent sign. Left in the stream, the sign would be
            // read as the kind, and no convolution would be recognised.
            fields.ignore(1);  // the percent sign
            fields >> kind >> kernel;
            EXPECT_GE(ms, 0.0) << line;
            sum += ms;
            shares += share;
            ++steps;
            // A convolution may run as several steps (the first half of its weights, one per input of a Concat),
            // each named after it with what it is in brackets.
            if (kind == "convolution") {
                // The layer name is the last word before an optional bracket. For a line ending in
                // "conv2_1/sep (first half)" the search goes back from just before the bracket to
                // the space ahead of conv2_1/sep, and the next statement cuts off the bracket.
                // With no bracket, the search starts at the end of the line.
                const std::string::size_type bracket = line.find(" (");
                const std::string layer =
                    line.substr(line.rfind(' ', bracket == std::string::npos ? bracket : bracket - 1) + 1);
                convolutionLayers.insert(layer.substr(0, layer.find(" (")));
                ++convolutions;
                // Searched in the whole line, because the kernel name expected for OpenCV contains
                // a space and the field read above stops at it.
                EXPECT_NE(line.find(c.kernel), std::string::npos) << line;
            }
        }
        EXPECT_GE(steps, c.steps) << c.backend;
        EXPECT_GE(convolutions, 58) << c.backend << "\n" << run.output;
        // The set counts a layer once however many steps it ran as, so this number is exact where
        // the step counts are only lower bounds.
        EXPECT_EQ(convolutionLayers.size(), 58u) << c.backend << "\n" << run.output;
        // The allowance grows with the number of steps, because every printed figure can carry its
        // own rounding. With 58 steps the sums may be off by 0.059 ms and by 2.9 percentage
        // points.
        EXPECT_NEAR(total, sum, 0.001 * steps + 1e-3) << c.backend;
        EXPECT_NEAR(shares, 100.0, 0.05 * steps) << c.backend;
        EXPECT_GT(total, 0.0) << c.backend;
    }
}

TEST(PoseModelToolCommandLine, VersionAndHelpAnswerOnStdout) {
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match must cover the whole output, so any extra line or warning fails it; for the help
    // text, finding the usage line is enough.
    EXPECT_TRUE(std::regex_match(version.output, std::regex("pose_model_tool [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.output;
    const ToolRun help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("pose_model_tool --help | --version"), std::string::npos) << help.output;
}

}  // namespace
