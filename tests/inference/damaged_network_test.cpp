// Damaged descriptions and weights, and files that are not networks at all:
// each gives a non-zero status and a message that says what and where.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <gmock/gmock.h>

#include "engine_test_support.hpp"
#include "ir_writer.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"

using namespace engine_test;
using ::testing::HasSubstr;

namespace {

// Replaces the first occurrence of `from` after `anchor` (or from the start).
std::string replaceFirst(std::string text, const std::string& from, const std::string& to,
                         const std::string& anchor = "") {
    // An anchor narrows the search to the text behind it, for fragments that occur in many layers.
    // An anchor that is not found makes the search begin at the start of the text.
    size_t start = anchor.empty() ? 0 : text.find(anchor);
    size_t at = text.find(from, start == std::string::npos ? 0 : start);
    // A fragment that is missing would leave the network intact and the case would test nothing,
    // so this is reported as a failure and the text is returned unchanged.
    if (at == std::string::npos)
        ADD_FAILURE() << "the description has no " << from;
    else
        text.replace(at, from.size(), to);
    return text;
}

// One way to spoil a good network. The function edits the description, the weights or both in
// place, and the status and message tell which check has to catch it.
struct Damage {
    const char* name;
    std::function<void(std::string& xml, std::vector<uint8_t>& weights)> apply;
    IEStatusCode status;
    const char* says;  // part of the message
};

// Lets GoogleTest print the case name instead of the bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Most cases change one detail of a valid network, so that a single check is responsible for the
// refusal. The constant of shape 32,3,3,3 has 864 elements in 864 bytes: declaring 866 bytes
// breaks the match from one side, and the shape 32,3,3,9 with its 2592 elements from the other.
// The level cases sit around the accepted range of 2 to 65536: 0 and 1 below it, 65537 just above,
// and 2147483648 too large for a signed 32-bit integer.
const Damage kDamages[] = {
    {"truncated_half", [](std::string& x, std::vector<uint8_t>&) { x.resize(x.size() / 2); }, NETWORK_NOT_READ,
     "malformed XML"},
    {"truncated_header", [](std::string& x, std::vector<uint8_t>&) { x.resize(30); }, NETWORK_NOT_READ,
     "malformed XML"},
    {"empty", [](std::string& x, std::vector<uint8_t>&) { x.clear(); }, NETWORK_NOT_READ, "empty"},
    {"offset_past_weights",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "offset=\"12\"", "offset=\"4170030\""); },
     OUT_OF_BOUNDS, "conv1/fq_weights_1/Convert_to_float/Cast_05855_const"},
    {"negative_offset",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "offset=\"12\"", "offset=\"-12\""); },
     OUT_OF_BOUNDS, "offset -12"},
    {"size_not_matching_shape",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "size=\"864\"", "size=\"866\""); },
     PARAMETER_MISMATCH, "does not hold"},
    {"weights_cut_short", [](std::string&, std::vector<uint8_t>& w) { w.resize(w.size() / 2); }, OUT_OF_BOUNDS,
     "outside the weights"},
    {"input_channels_wrong",
     [](std::string& x, std::vector<uint8_t>&) {
         // The first match is the network input, which gets 4 channels where the layers behind it
         // are built for 3.
         x = replaceFirst(x, "shape=\"1,3,256,456\"", "shape=\"1,4,256,456\"");
     },
     PARAMETER_MISMATCH, "[1,4,256,456]"},
    {"declared_dims_wrong",
     [](std::string& x, std::vector<uint8_t>&) {
         // The anchor leads to the convolution, since other layers can have a dimension of 128
         // too. The declared output then disagrees with the one computed from its inputs.
         x = replaceFirst(x, "<dim>128</dim>", "<dim>127</dim>", "name=\"conv1\" type=\"Convolution\"");
     },
     PARAMETER_MISMATCH, "layer 'conv1' (Convolution)"},
    {"weights_shape_wrong",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "shape=\"32,3,3,3\"", "shape=\"32,3,3,9\""); },
     PARAMETER_MISMATCH, "does not hold"},
    {"unknown_op", [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "type=\"Elu\"", "type=\"Swirl\""); },
     NOT_IMPLEMENTED, "(Swirl)"},
    {"unknown_version",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "version=\"10\"", "version=\"9\""); },
     NOT_IMPLEMENTED, "version"},
    {"missing_edge",
     [](std::string& x, std::vector<uint8_t>&) {
         // Input port 0 of layer 2 is left without a source, while the layer and its port still
         // exist.
         x = replaceFirst(x, "<edge from-layer=\"0\" from-port=\"0\" to-layer=\"2\" to-port=\"0\"/>", "");
     },
     NETWORK_NOT_READ, "is not connected"},
    {"duplicate_edge",
     [](std::string& x, std::vector<uint8_t>&) {
         // Both copies are valid alone; together they give input port 1 of layer 2 two sources.
         x = replaceFirst(x, "<edge from-layer=\"1\" from-port=\"1\" to-layer=\"2\" to-port=\"1\"/>",
                          "<edge from-layer=\"1\" from-port=\"1\" to-layer=\"2\" to-port=\"1\"/>"
                          "<edge from-layer=\"1\" from-port=\"1\" to-layer=\"2\" to-port=\"1\"/>");
     },
     NETWORK_NOT_READ, "connected twice"},
    {"edge_to_missing_port",
     [](std::string& x, std::vector<uint8_t>&) {
         // The source stays valid and only the target port is wrong, so the check on the receiving
         // side must answer.
         x = replaceFirst(x, "<edge from-layer=\"1\" from-port=\"1\" to-layer=\"2\" to-port=\"1\"/>",
                          "<edge from-layer=\"1\" from-port=\"1\" to-layer=\"2\" to-port=\"7\"/>");
     },
     NETWORK_NOT_READ, "no such input port"},
    {"edge_from_missing_layer",
     [](std::string& x, std::vector<uint8_t>&) {
         // Only the beginning of the edge is replaced, so its target stays intact and the missing
         // source layer is the sole error.
         x = replaceFirst(x, "<edge from-layer=\"1\" from-port=\"1\"", "<edge from-layer=\"100000\" from-port=\"1\"");
     },
     NETWORK_NOT_READ, "no such layer"},
    {"duplicate_port",
     [](std::string& x, std::vector<uint8_t>&) {
         // The layer's port 1 becomes a second port 0, which would make edges to port 0 ambiguous.
         x = replaceFirst(x, "<port id=\"1\">", "<port id=\"0\">", "name=\"data/scale_value/Fused_Mul_\"");
     },
     NETWORK_NOT_READ, "duplicate port 0"},
    // Levels are checked when the network is read, for computed values as for constants.
    {"activation_levels_0",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "levels=\"256\"", "levels=\"0\""); },
     OUT_OF_BOUNDS, "layer 'conv1/fq_input_0' (FakeQuantize): levels must be 2 to 65536"},
    {"activation_levels_1",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "levels=\"256\"", "levels=\"1\""); },
     OUT_OF_BOUNDS, "layer 'conv1/fq_input_0' (FakeQuantize): levels must be 2 to 65536"},
    {"activation_levels_2_to_the_31",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "levels=\"256\"", "levels=\"2147483648\""); },
     OUT_OF_BOUNDS, "layer 'conv1/fq_input_0' (FakeQuantize): levels must be 2 to 65536"},
    {"weights_levels_65537",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "levels=\"255\"", "levels=\"65537\""); },
     OUT_OF_BOUNDS, "layer 'conv1/fq_weights_1' (FakeQuantize): levels must be 2 to 65536"},
    {"dimension_not_a_number",
     [](std::string& x, std::vector<uint8_t>&) { x = replaceFirst(x, "<dim>456</dim>", "<dim>4x6</dim>"); },
     NETWORK_NOT_READ, "not an integer"},
};

// Shares one intact copy of the network among all variants, so the two files are read once and not
// for each case.
class DamagedRealNetwork : public ::testing::TestWithParam<Damage> {
protected:
    static void SetUpTestSuite() {
        xml = new std::string(pose_test::readFileText(pose_test::irXml()));
        std::string bin = pose_test::readFileText(pose_test::irBin());
        // The file is read as text; the bytes are converted one by one, without changing their
        // values.
        weights = new std::vector<uint8_t>(bin.begin(), bin.end());
    }
    static void TearDownTestSuite() {
        delete xml;
        delete weights;
    }
    // Pointers, so that the files are read when the suite starts and not while the program
    // initialises its static objects.
    static std::string* xml;
    static std::vector<uint8_t>* weights;
};
// Static members that are not inline need this definition outside the class.
std::string* DamagedRealNetwork::xml = nullptr;
std::vector<uint8_t>* DamagedRealNetwork::weights = nullptr;

TEST_P(DamagedRealNetwork, IsRefusedWithAClearMessage) {
    // With an empty description the variants could be refused for the wrong reason.
    ASSERT_FALSE(xml->empty());
    // Each variant damages its own copies, so the order in which the cases run does not matter.
    std::string damagedXml = *xml;
    std::vector<uint8_t> damagedWeights = *weights;
    GetParam().apply(damagedXml, damagedWeights);
    Core core;
    Network network;
    EXPECT_EQ(readFromMemory(core.get(), damagedXml, damagedWeights, network), GetParam().status) << ie_last_error();
    // A refused network must not leave a handle behind for the caller.
    EXPECT_EQ(network.get(), nullptr);
    EXPECT_THAT(ie_last_error(), HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(Variants, DamagedRealNetwork, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

class FileNotANetwork : public ::testing::Test {
protected:
    // Runs after failed tests as well. The last four characters, ".xml", are replaced to get the
    // name of the weights file; removing a file that was not created fails without effect.
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((path.substr(0, path.size() - 4) + ".bin").c_str());
    }
    // One name per test and process: ctest runs the cases side by side, other checkouts too.
    std::string path = ::testing::TempDir() + "engine_not_a_network_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                       std::to_string(::getpid()) + ".xml";
};

TEST_F(FileNotANetwork, EncipheredDescriptionIsRefused) {
    // The fixed seed gives the same key, and so the same unreadable bytes, on each run.
    std::mt19937 rng(7);
    std::vector<uint8_t> key(128);
    for (uint8_t& k : key) k = uint8_t(rng());
    const std::string enciphered = pose_test::rc4(key, pose_test::readFileText(pose_test::irXml()));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is read. Binary mode keeps the bytes from being altered as line endings.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(enciphered.data()), std::streamsize(enciphered.size()));
    // With this file present, the refusal has to come from the description and not from missing
    // weights, which would give NOT_FOUND as in the next test.
    std::ofstream(path.substr(0, path.size() - 4) + ".bin", std::ios::binary) << "weights";
    Core core;
    Network network;
    EXPECT_EQ(ie_core_read_network(core.get(), path.c_str(), nullptr, network.out()), NETWORK_NOT_READ);
    EXPECT_THAT(ie_last_error(), HasSubstr("malformed XML"));
    EXPECT_EQ(network.get(), nullptr);
}

TEST_F(FileNotANetwork, MissingFilesAreNotFound) {
    Core core;
    Network network;
    // At this point neither file exists, and the message has to name the description. Once that is
    // written, the same call must get further and name the weights file instead, so the order of
    // the two halves matters.
    EXPECT_EQ(ie_core_read_network(core.get(), path.c_str(), nullptr, network.out()), NOT_FOUND);
    EXPECT_THAT(ie_last_error(), HasSubstr(path));
    // The description exists but the weights beside it do not.
    std::ofstream(path) << "<net version=\"10\"/>";
    // No weights path is passed, so the reader looks for a .bin file with the same name next to
    // the description.
    EXPECT_EQ(ie_core_read_network(core.get(), path.c_str(), nullptr, network.out()), NOT_FOUND);
    EXPECT_THAT(ie_last_error(), HasSubstr(path.substr(0, path.size() - 4) + ".bin"));
}

// The network is an input, a ReLU and a result, with layer ids 0, 1 and 2 in the order they are
// added. After the edit the ReLU waits for its own output, so no order of execution exists.
TEST(DamagedSmallNetwork, CycleIsRefused) {
    IrWriter ir(10);
    int x = ir.input("data", {1, 2, 3, 3});
    int a = ir.op("ReLU", "a", {}, {x}, {1, 2, 3, 3});
    ir.result(a);
    std::string xml = ir.xml();
    // Feed the ReLU from its own output instead of the input.
    xml = replaceFirst(xml, "<edge from-layer=\"0\" from-port=\"0\" to-layer=\"1\"",
                       "<edge from-layer=\"1\" from-port=\"1\" to-layer=\"1\"");
    Core core;
    Network network;
    // Any error status will do here; what matters is that the message names the cycle.
    EXPECT_NE(readFromMemory(core.get(), xml, ir.weights, network), OK);
    EXPECT_THAT(ie_last_error(), HasSubstr("cycle"));
}

}  // namespace
