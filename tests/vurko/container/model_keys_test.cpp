/*
 * Checks how a key file is parsed and how its path is found. The fixture writes a case's text to
 * keys.txt, a ModelKeys is built from that path and a list of wanted kinds, and the tests then
 * look at its key bytes or at the exception thrown. Errors in the file come out of the
 * constructor, while asking for a key that isn't held throws from data(). Finding the path is a
 * separate static step that needs no object.
 */
#include "vurko/container/model_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "model_test_support.hpp"
#include "scratch_dir.hpp"
#include "test_files.hpp"

namespace {

using velk::vurko::ModelKeyKind;
using velk::vurko::ModelKeys;

class ModelKeysTest : public ::testing::Test {
protected:
    // Overwrites the same file on each call, so a case finds no lines of the one before it.
    std::string writeKeyFile(const std::string& text) {
        const std::string path = dir / "keys.txt";
        pose_test::writeFileText(path, text);
        return path;
    }

    pose_test::ScratchDir dir;
    model_test::TestKeys keys;
};

TEST_F(ModelKeysTest, ReadsTheWantedKeysIgnoringCommentsAndBlankLines) {
    // Covers an empty line, a line of spaces, a CRLF ending, a leading tab, several blanks between
    // name and key, and trailing blanks. The order in the file also differs from the order asked
    // for.
    const std::string text = "\n# deployment keys\n  \n" + std::string("bin ") + model_test::hex(keys.bin) +
                             "\r\n\tzip   " + model_test::hex(keys.zip) + "  \n#xml is last\nxml " +
                             model_test::hex(keys.xml);  // no final newline
    ModelKeys loaded(writeKeyFile(text), {ModelKeyKind::Zip, ModelKeyKind::Bin});
    EXPECT_EQ(std::memcmp(loaded.data(ModelKeyKind::Zip), keys.zip.data(), 128), 0);
    EXPECT_EQ(std::memcmp(loaded.data(ModelKeyKind::Bin), keys.bin.data(), 128), 0);
    // Not wanted, so not kept.
    EXPECT_THROW(loaded.data(ModelKeyKind::Xml), std::runtime_error);

    // Upper-case hex is the same key.
    std::string upper = model_test::hex(keys.zip);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ModelKeys fromUpper(writeKeyFile("zip " + upper + "\n"), {ModelKeyKind::Zip});
    EXPECT_EQ(std::memcmp(fromUpper.data(ModelKeyKind::Zip), keys.zip.data(), 128), 0);
}

TEST_F(ModelKeysTest, WipedKeyIsGone) {
    ModelKeys loaded(writeKeyFile(keys.fileText()), {ModelKeyKind::Xml});
    // Taken before the wipe, because data() throws afterwards. The test reads through this pointer
    // while loaded is still alive, so wipe() has to overwrite the bytes in place; merely marking
    // the key as gone would fail the comparison.
    const unsigned char* bytes = loaded.data(ModelKeyKind::Xml);
    loaded.wipe(ModelKeyKind::Xml);
    const model_test::Key zeros{};
    EXPECT_EQ(std::memcmp(bytes, zeros.data(), 128), 0);
    EXPECT_THROW(loaded.data(ModelKeyKind::Xml), std::runtime_error);
}

TEST_F(ModelKeysTest, MalformedFilesNameFileAndLineButNeverTheKey) {
    const std::string zipHex = model_test::hex(keys.zip);
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"short key", "zip " + zipHex.substr(0, 254) + "\n", "line 1"},
        {"long key", "\n\nzip " + zipHex + "00\n", "line 3"},
        {"not hex", "zip " + zipHex.substr(0, 255) + "g\n", "line 1"},
        {"unknown name", "# c\nkey " + zipHex + "\n", "line 2"},
        {"key without name", zipHex + "\n", "line 1"},
        {"name without key", "zip\n", "line 1"},
        {"second zip key", "zip " + zipHex + "\nzip " + zipHex + "\n", "line 2"},
        // A malformed key that is not wanted is an error all the same.
        {"bad unwanted key", "zip " + zipHex + "\nbin 1234\n", "line 2"},
        {"wanted key missing", "xml " + zipHex + "\n", "has no zip key"},
    };
    for (const auto& c : cases) {
        const std::string path = writeKeyFile(c.text);
        try {
            ModelKeys loaded(path, {ModelKeyKind::Zip});
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Fail.", 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find(path), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
            // No run of key digits, not even a fragment, in the message.
            EXPECT_EQ(message.find(zipHex.substr(0, 16)), std::string::npos) << c.what;
            // Looks at digits 100 to 115 as well, so that a message quoting the middle of the key
            // is caught too.
            EXPECT_EQ(message.find(zipHex.substr(100, 16)), std::string::npos) << c.what;
        }
    }
}

TEST_F(ModelKeysTest, MissingFileAndMissingPath) {
    // The second path is the scratch folder itself: it exists but can't be read as a key file.
    for (const std::string& unreadable : {dir / "nowhere.txt", dir.path().string()}) {
        try {
            ModelKeys loaded(unreadable, {ModelKeyKind::Zip});
            ADD_FAILURE() << unreadable << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(unreadable), std::string::npos) << error.what();
        }
    }

    const char* saved = std::getenv(velk::vurko::modelKeysEnvironmentVariable);
    // Copied because setenv may invalidate the pointer from getenv. After that, saved is just
    // tested for null, which tells an unset variable from an empty one.
    const std::string savedValue = saved ? saved : "";
    EXPECT_EQ(ModelKeys::resolvePath("given.txt"), "given.txt");
    setenv(velk::vurko::modelKeysEnvironmentVariable, "from_env.txt", 1);
    EXPECT_EQ(ModelKeys::resolvePath(""), "from_env.txt");
    EXPECT_EQ(ModelKeys::resolvePath("given.txt"), "given.txt");
    unsetenv(velk::vurko::modelKeysEnvironmentVariable);
    try {
        ModelKeys::resolvePath("");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(velk::vurko::modelKeysEnvironmentVariable), std::string::npos);
    }
    if (saved) {
        setenv(velk::vurko::modelKeysEnvironmentVariable, savedValue.c_str(), 1);
    }
}

}  // namespace
