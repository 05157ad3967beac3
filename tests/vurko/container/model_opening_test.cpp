/*
 * Checks how a model's layout is chosen and that openModel loads each layout. decideModelLayout
 * looks at the model's first bytes and at whether a weights path was given; openModel then reads
 * the network through the engine, deciphering it with keys from the key file where needed. That
 * choice can be wrong for a container that happens to start with '<', so openModel has to recover
 * from it. The fixture uses fixed keys and writes them to the key file before each test.
 */
#include "vurko/container/model_opening.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_test_support.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"
#include "zip/zip_writer.hpp"

namespace {

using pose_test::rc4;
using pose_test::writeFileText;
using velk::vurko::ModelLayout;

// Keys fixed so that no enciphered file here starts like a description.
model_test::Key fixedKey(unsigned seed) {
    model_test::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The sum is cut to a byte: seed 3 gives 3, 56, 109, 162, 215, 12 and so on. With seeds 3,
        // 5 and 7 the three keys differ at every position, so a mix-up of keys can't go unnoticed.
        key[i] = static_cast<unsigned char>(i * 53 + seed);
    }
    return key;
}

model_test::TestKeys fixedKeys() {
    model_test::TestKeys keys;
    keys.zip = fixedKey(3);
    keys.xml = fixedKey(5);
    keys.bin = fixedKey(7);
    return keys;
}

class ModelOpening : public ::testing::Test {
protected:
    void SetUp() override { writeFileText(keyFile, keys.fileText()); }

    const pose_test::ScratchDir dir;
    const model_test::TestKeys keys = fixedKeys();
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    const std::string keyFile = dir / "keys.txt";
};

struct LayoutCase {
    const char* name;
    std::function<std::string(const pose_test::ScratchDir&)> model;  // writes the model, gives its path
    const char* weights;                                             // "" or a file name in the scratch folder
    ModelLayout layout;
};

class ModelLayoutDecision : public ModelOpening, public ::testing::WithParamInterface<LayoutCase> {};

// The layout is decided once, from the first bytes, whatever follows them.
TEST_P(ModelLayoutDecision, FollowsTheFirstBytes) {
    const LayoutCase& c = GetParam();
    const std::string model = c.model(dir);
    const std::string weights = *c.weights ? dir / c.weights : std::string();
    if (!weights.empty()) {
        writeFileText(weights, "weights");
    }
    EXPECT_EQ(velk::vurko::decideModelLayout(model, weights), c.layout);
}

std::function<std::string(const pose_test::ScratchDir&)> file(const std::string& text) {
    // text is captured by value: the parameters are built before the tests run, while this is
    // called later inside a test, when the argument is gone.
    return [text](const pose_test::ScratchDir& dir) {
        writeFileText(dir / "model", text);
        return dir / "model";
    };
}

// The rule behind the cases: skip a byte order mark and blanks, and a '<' next means Plain, with
// or without a weights path. Anything else, or nothing at all, is EncipheredFiles when weights are
// given and EncipheredContainer when not. A missing file is no error at this stage. In the case
// with many blanks '<' comes after 3 + 300 + 3 = 306 bytes. The last argument names the tests, so
// the names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ModelLayoutDecision,
    ::testing::Values(LayoutCase{"Description", file("<?xml version=\"1.0\"?>\n<net/>"), "", ModelLayout::Plain},
                      LayoutCase{"NotANetworkButMarkup", file("<html/>"), "", ModelLayout::Plain},
                      // More blanks than one read of the file's head holds.
                      LayoutCase{"ByteOrderMarkAndManyBlanks",
                                 file("\xEF\xBB\xBF" + std::string(300, ' ') + "\r\n\t<net/>"), "", ModelLayout::Plain},
                      LayoutCase{"DescriptionWithWeightsGiven", file("<net/>"), "weights.bin", ModelLayout::Plain},
                      LayoutCase{"Enciphered", file(rc4(fixedKey(3), std::string("PK\x03\x04 anything"))), "",
                                 ModelLayout::EncipheredContainer},
                      LayoutCase{"EncipheredWithWeights", file("\x93\x11 enciphered"), "weights.bin",
                                 ModelLayout::EncipheredFiles},
                      LayoutCase{"BlanksOnly", file(std::string(100, ' ')), "", ModelLayout::EncipheredContainer},
                      LayoutCase{"Empty", file(""), "", ModelLayout::EncipheredContainer},
                      LayoutCase{"Missing", [](const pose_test::ScratchDir& dir) { return dir / "absent.bin"; }, "",
                                 ModelLayout::EncipheredContainer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelOpening, AFolderIsRefusedBeforeAnyRead) {
    std::filesystem::create_directory(dir / "folder.bin");
    // A good plain model, so the second case fails on the weights folder alone: the weights path
    // is checked even when the model is a description.
    writeFileText(dir / "model", "<net/>");
    const struct {
        std::string model, weights, message;
    } cases[] = {
        {dir / "folder.bin", "", "Fail. Model file \"" + dir / "folder.bin" + "\" is a directory, not a model file"},
        {dir / "model", dir / "folder.bin",
         "Fail. Weights file \"" + dir / "folder.bin" + "\" is a directory, not a model file"},
    };
    for (const auto& c : cases) {
        try {
            velk::vurko::decideModelLayout(c.model, c.weights);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Every layout opens the real network through the one path; each failure has its one message.
TEST_F(ModelOpening, EachLayoutOpensAndEachFailureSaysWhy) {
    const std::string xml = pose_test::readFileText(pose_test::irXml());
    const std::string bin = pose_test::readFileText(pose_test::irBin());
    writeFileText(dir / "model.bin", rc4(keys.zip, writeZipArchive({{"w", bin}, {"x", xml}}, false)));
    writeFileText(dir / "net.xml.enc", rc4(keys.xml, xml));
    writeFileText(dir / "net.bin.enc", rc4(keys.bin, bin));
    // Copied without its weights file beside it, which the plain case with an empty weights path
    // relies on.
    writeFileText(dir / "weightless.xml", xml);
    // A valid archive under the xml key; the loader deciphers it with the zip key and gets noise.
    writeFileText(dir / "wrong_keys.bin", rc4(keys.xml, writeZipArchive({{"w", bin}, {"x", xml}}, false)));

    ie::Core core;
    ASSERT_EQ(ie_core_create("", core.out()), OK) << ie_last_error();
    const struct {
        const char* what;
        std::string model, weights;
        const char* message;  // null: opens
    } cases[] = {
        {"plain", pose_test::irXml(), "", nullptr},
        {"container", dir / "model.bin", "", nullptr},
        {"separate files", dir / "net.xml.enc", dir / "net.bin.enc", nullptr},
        {"plain without weights", dir / "weightless.xml", "",
         "Fail. Can't read the plain network: ie_core_read_network: cannot open"},
        {"container under the wrong key", dir / "wrong_keys.bin", "", "Fail. Can't read model."},
        {"separate files under swapped keys", dir / "net.bin.enc", dir / "net.xml.enc", "Fail. Can't read model."},
    };
    for (const auto& c : cases) {
        try {
            const ie::Network network = velk::vurko::openModel(core.get(), c.model, c.weights, keyFile);
            std::size_t outputs = 0;
            ASSERT_EQ(ie_network_get_outputs_number(network.get(), &outputs), OK) << c.what;
            EXPECT_EQ(outputs, 2u) << c.what;
            // Reached when openModel has returned, so a case that expects a message fails here.
            EXPECT_EQ(c.message, nullptr) << c.what << " opened";
        } catch (const std::runtime_error& error) {
            ASSERT_NE(c.message, nullptr) << c.what << ": " << error.what();
            // Compares the start alone, so whatever follows the expected text is left free.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.what << ": " << error.what();
        }
    }
}

// An enciphered container that starts with '<' by chance (about one key set in
// 256) still opens: it looks like a description, but the engine refuses it as one.
TEST_F(ModelOpening, AContainerThatStartsLikeADescriptionStillOpens) {
    // A zip archive starts with 'P'; vary the key's first byte until it enciphers to '<'.
    model_test::TestKeys unlucky = keys;
    int first = 0;
    for (; first < 256; ++first) {
        unlucky.zip[0] = static_cast<unsigned char>(first);
        // RC4 xors the data with a keystream that depends on the key alone, so one byte is enough
        // to test. 'P' (0x50) becomes '<' (0x3c) when the first keystream byte is 0x6c. If no
        // value gives that, first ends at 256.
        if (rc4(unlucky.zip, "P")[0] == '<') {
            break;
        }
    }
    ASSERT_LT(first, 256) << "no first key byte makes the container start with '<'";
    // SetUp wrote the unchanged keys; without this rewrite openModel would decipher with the wrong
    // zip key.
    writeFileText(keyFile, unlucky.fileText());
    const std::string xml = pose_test::readFileText(pose_test::irXml());
    const std::string bin = pose_test::readFileText(pose_test::irBin());
    writeFileText(dir / "model.bin", rc4(unlucky.zip, writeZipArchive({{"w", bin}, {"x", xml}}, false)));
    // Makes sure the misleading first byte really leads to the wrong layout; otherwise the test
    // would pass by the ordinary container path.
    ASSERT_EQ(velk::vurko::decideModelLayout(dir / "model.bin", ""), ModelLayout::Plain);

    ie::Core core;
    ASSERT_EQ(ie_core_create("", core.out()), OK) << ie_last_error();
    const ie::Network network = velk::vurko::openModel(core.get(), dir / "model.bin", "", keyFile);
    std::size_t outputs = 0;
    ASSERT_EQ(ie_network_get_outputs_number(network.get(), &outputs), OK);
    EXPECT_EQ(outputs, 2u);
}

}  // namespace
