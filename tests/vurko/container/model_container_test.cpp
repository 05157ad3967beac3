#include "vurko/container/model_container.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "model_test_support.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "test_files.hpp"
#include "zip/zip_writer.hpp"

namespace {

using pose_test::rc4;
using pose_test::writeFileText;

class ModelContainerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xml = new std::string(pose_test::readFileText(pose_test::irXml()));
        bin = new std::string(pose_test::readFileText(pose_test::irBin()));
    }
    static void TearDownTestSuite() {
        delete xml;
        delete bin;
    }

    // The key file has to be written per test: gtest builds a new fixture object for each one, and
    // read() takes the keys from this file, not from memory.
    void SetUp() override {
        keyFile = dir / "keys.txt";
        writeFileText(keyFile, keys.fileText());
    }

    // Entries count by position: weights at index 0, description at index 1. The names are free,
    // as "w" and "x" load just like "weights" and "net.xml". The archive is enciphered as a whole,
    // zip headers included.
    std::string container(const std::vector<ZipWriterEntry>& entries, bool compress = false) const {
        return rc4(keys.zip, writeZipArchive(entries, compress));
    }

    // An empty weights path selects the single container, a non-empty one the two-file layout.
    // Failures come out as exceptions.
    std::size_t read(const std::string& model, const std::string& weights = "") const {
        return model_test::readEncrypted(keyFile, model, weights);
    }

    // Shared by the suite's tests, so treat both as read-only: a change made in one test would
    // reach the next.
    static std::string* xml;
    static std::string* bin;
    pose_test::ScratchDir dir;
    model_test::TestKeys keys;
    std::string keyFile;
};

std::string* ModelContainerTest::xml = nullptr;
std::string* ModelContainerTest::bin = nullptr;

TEST_F(ModelContainerTest, BothLayoutsAndExtraEntriesLoad) {
    writeFileText(dir / "model.bin", container({{"weights", *bin}, {"net.xml", *xml}}, true));
    EXPECT_EQ(read(dir / "model.bin"), 2u);

    // Entries from index 2 on are ignored.
    writeFileText(dir / "three.bin", container({{"w", *bin}, {"x", *xml}, {"notes", "anything"}}));
    EXPECT_EQ(read(dir / "three.bin"), 2u);

    writeFileText(dir / "net.xml.enc", rc4(keys.xml, *xml));
    writeFileText(dir / "net.bin.enc", rc4(keys.bin, *bin));
    EXPECT_EQ(read(dir / "net.xml.enc", dir / "net.bin.enc"), 2u);
}

// The format as written by an independent implementation: Python's zipfile and
// an RC4 of its own, so our writer and reader can't agree on a private mistake.
TEST_F(ModelContainerTest, ContainerMadeByAnotherProgramLoads) {
    // Takes the xml, bin and output paths and the key in hex, in that order, and adds the weights
    // before the description, as the loader expects. The RC4 setup repeats the 128-byte key over
    // 256 steps, so key byte 0 serves steps 0 and 128. While enciphering, si and sj are the values
    // from before the swap; their sum is the same after it, so the keystream index is right.
    const std::string script = R"PY(
import sys, zipfile, io
xml_path, bin_path, out_path, key_hex = sys.argv[1:5]
key = bytes.fromhex(key_hex)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.write(bin_path, "model.weights")
    z.write(xml_path, "model.xml")
data = buf.getvalue()
S = list(range(256)); j = 0
for i in range(256):
    j = (j + S[i] + key[i % len(key)]) & 255
    S[i], S[j] = S[j], S[i]
out = bytearray(len(data)); i = j = 0
for n, b in enumerate(data):
    i = (i + 1) & 255
    si = S[i]; j = (j + si) & 255
    sj = S[j]; S[i] = sj; S[j] = si
    out[n] = b ^ S[(si + sj) & 255]
open(out_path, "wb").write(out)
)PY";
    writeFileText(dir / "make_container.py", script);
    const std::string command = "python3 '" + (dir / "make_container.py") + "' '" + pose_test::irXml() + "' '" +
                                pose_test::irBin() + "' '" + (dir / "model.bin") + "' " + model_test::hex(keys.zip);
    // Stops the test when python3 can't be started or the script fails, since there would be no
    // model.bin to read.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read(dir / "model.bin"), 2u);
}

// MissingFile stands for boost's filesystem_error, CantReadModel for a runtime_error with one
// fixed text.
enum class Expect { CantReadModel, MissingFile, KeyFileError };

struct ErrorCase {
    const char* what;
    std::function<void(const pose_test::ScratchDir&, const model_test::TestKeys&, const std::string& xml,
                       const std::string& bin)>
        make;  // writes "model" and, for the separate layout, "weights"
    bool separate;
    Expect expect;
};

TEST_F(ModelContainerTest, BrokenModelsFailWithTheirError) {
    using model_test::TestKeys;
    const ErrorCase cases[] = {
        {"swapped separate files",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string& x, const std::string& b) {
             // The loader applies the xml key to the model path and the bin key to the weights
             // path, so swapped files decipher to noise.
             writeFileText(d / "model", rc4(k.bin, b));
             writeFileText(d / "weights", rc4(k.xml, x));
         },
         true, Expect::CantReadModel},
        {"separate files, wrong key",
         [](const pose_test::ScratchDir& d, const TestKeys&, const std::string& x, const std::string& b) {
             const TestKeys other;
             writeFileText(d / "model", rc4(other.xml, x));
             writeFileText(d / "weights", rc4(other.bin, b));
         },
         true, Expect::CantReadModel},
        {"description first",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string& x, const std::string& b) {
             // The key and both entries are right and just their order is wrong: the loader must
             // not sort it out by itself.
             writeFileText(d / "model", rc4(k.zip, writeZipArchive({{"x", x}, {"w", b}}, false)));
         },
         false, Expect::CantReadModel},
        {"container, wrong key",
         [](const pose_test::ScratchDir& d, const TestKeys&, const std::string& x, const std::string& b) {
             writeFileText(d / "model", rc4(TestKeys().zip, writeZipArchive({{"w", b}, {"x", x}}, false)));
         },
         false, Expect::CantReadModel},
        {"truncated container",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string& x, const std::string& b) {
             // RC4 works byte by byte, so the part that remains still deciphers correctly. The cut
             // takes away the 22-byte record at the archive's end, from which a zip reader finds
             // the directory.
             const std::string whole = rc4(k.zip, writeZipArchive({{"w", b}, {"x", x}}, false));
             writeFileText(d / "model", whole.substr(0, whole.size() - 100));
         },
         false, Expect::CantReadModel},
        {"not a zip archive",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string& x, const std::string&) {
             writeFileText(d / "model", rc4(k.zip, x));
         },
         false, Expect::CantReadModel},
        {"empty container",
         [](const pose_test::ScratchDir& d, const TestKeys&, const std::string&, const std::string&) {
             writeFileText(d / "model", "");
         },
         false, Expect::CantReadModel},
        {"one entry",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string&, const std::string& b) {
             writeFileText(d / "model", rc4(k.zip, writeZipArchive({{"w", b}}, false)));
         },
         false, Expect::CantReadModel},
        {"damaged weights entry",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string& x, const std::string&) {
             std::string plain = writeZipArchive({{"w", std::string(4000, 'w')}, {"x", x}}, false);
             // 30 bytes of fixed local header and the 1-byte name "w" put the data at offset 31,
             // so byte 2031 lies well within its 4000 bytes. The flip turns 'w' (0x77) into 'g'
             // (0x67) and must come before enciphering.
             plain[30 + 1 + 2000] ^= 0x10;  // inside the stored weights: checksum no longer matches
             writeFileText(d / "model", rc4(k.zip, plain));
         },
         false, Expect::CantReadModel},
        {"missing container",
         [](const pose_test::ScratchDir&, const TestKeys&, const std::string&, const std::string&) {}, false,
         Expect::MissingFile},
        {"missing weights file",
         [](const pose_test::ScratchDir& d, const TestKeys& k, const std::string& x, const std::string&) {
             writeFileText(d / "model", rc4(k.xml, x));
         },
         true, Expect::MissingFile},
        {"model of 2 GiB",
         [](const pose_test::ScratchDir& d, const TestKeys&, const std::string&, const std::string&) {
             writeFileText(d / "model", "");
             // 2^31 is 2147483648, one more than a 32-bit int can hold. resize_file needs an
             // existing file, hence the empty one written first.
             std::filesystem::resize_file(d.path() / "model", std::uintmax_t{1} << 31);  // sparse
         },
         false, Expect::CantReadModel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder per case keeps the files of one case from hiding another's missing file.
        const pose_test::ScratchDir caseDir;
        c.make(caseDir, keys, *xml, *bin);
        const std::string model = caseDir / "model";
        const std::string weights = c.separate ? caseDir / "weights" : "";
        // filesystem_error derives from runtime_error, so it has to be caught first; otherwise
        // missing files would land in the second handler. ADD_FAILURE doesn't throw, so the loop
        // goes on to the next case.
        try {
            read(model, weights);
            ADD_FAILURE() << "no error";
        } catch (const boost::filesystem::filesystem_error& error) {
            EXPECT_EQ(c.expect, Expect::MissingFile) << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(c.expect, Expect::CantReadModel) << error.what();
            EXPECT_STREQ(error.what(), "Fail. Can't read model.");
        }
    }
}

TEST_F(ModelContainerTest, KeysAreNeededOnlyForTheLayoutInUse) {
    writeFileText(dir / "model.bin", container({{"w", *bin}, {"x", *xml}}));
    const std::string zipOnly = dir / "zip_only.txt";
    writeFileText(zipOnly, "zip " + model_test::hex(keys.zip) + "\n");
    EXPECT_EQ(model_test::readEncrypted(zipOnly, dir / "model.bin", ""), 2u);

    writeFileText(dir / "net.xml.enc", rc4(keys.xml, *xml));
    writeFileText(dir / "net.bin.enc", rc4(keys.bin, *bin));
    try {
        model_test::readEncrypted(zipOnly, dir / "net.xml.enc", dir / "net.bin.enc");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("has no xml key"), std::string::npos) << error.what();
    }
}

TEST_F(ModelContainerTest, UnreadableOrShortFileFailsInsteadOfGoingOn) {
    const std::string path = dir / "short.bin";
    writeFileText(path, std::string(100, 'a'));
    // As large as the biggest count asked for below, so even a full read of 200 bytes would stay
    // inside the buffer.
    std::vector<char> destination(200);
    const struct {
        const char* what;
        std::string path;
        int count;
        const char* expected;
    } cases[] = {
        {"short", path, 200, "shorter"},
        {"unopenable", dir / "absent.bin", 10, "Can't open"},
    };
    for (const auto& c : cases) {
        try {
            velk::vurko::readDecipheredFile(c.path, 128, keys.zip.data(), destination.data(), c.count);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Fail.", 0), 0u) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            EXPECT_NE(message.find(c.path), std::string::npos) << message;
        }
    }
    // Exactly the file's size is fine, and deciphers.
    writeFileText(path, rc4(keys.zip, "plain text"));
    std::string out(10, '\0');
    velk::vurko::readDecipheredFile(path, 128, keys.zip.data(), out.data(), 10);
    EXPECT_EQ(out, "plain text");
}

TEST(ModelContainerUnpack, EntriesThatMisstateTheirSizeFail) {
    const std::string valid = writeZipArchive({{"w", std::string(3000, 'w')}, {"x", "<net/>"}}, false);
    // Uncompressed size of entry 0 in its central directory record: too small
    // (the data runs on past it) and far too large (nothing may be allocated for it).
    const struct {
        const char* what;
        unsigned char size[4];
    } cases[] = {{"smaller", {0x10, 0, 0, 0}}, {"huge", {0xff, 0xff, 0xff, 0x7f}}};
    for (const auto& c : cases) {
        std::string plain = valid;
        // The first such signature belongs to entry 0. The data before it is a run of 'w' and
        // "<net/>", which can't match by accident.
        const std::size_t central = plain.find("PK\x01\x02");
        ASSERT_NE(central, std::string::npos);
        for (int i = 0; i < 4; ++i) {
            // The field is little-endian at offset 24 of the record: {0x10, 0, 0, 0} claims 16
            // bytes where 3000 are stored, and the huge case claims 2147483647.
            plain[central + 24 + i] = static_cast<char>(c.size[i]);
        }
        try {
            velk::vurko::unpackModelContainer(plain);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Fail. Can't read model.") << c.what;
        }
    }
}

// A container of a few bytes may claim, or really hold, gigabytes once
// inflated. The claim is weighed before a byte is inflated: against what the
// packed bytes can give, and the weights against what the description refers
// to; the stream never delivers past the declared size.
TEST(ModelContainerUnpack, SizeClaimsBeyondTheArchiveOrTheNetworkFailBeforeInflating) {
    const std::string xml = pose_test::readFileText(pose_test::irXml());
    const std::string bin = pose_test::readFileText(pose_test::irBin());
    // Sets entry's uncompressed size in both its local and its central record.
    const auto claim = [](std::string plain, int entry, std::uint32_t size) {
        for (const auto& [signature, offset] : {std::pair<const char*, std::size_t>{"PK\x03\x04", 22},
                                                std::pair<const char*, std::size_t>{"PK\x01\x02", 24}}) {
            std::size_t at = plain.find(signature);
            for (int skip = 0; skip < entry; ++skip) {
                at = plain.find(signature, at + 4);
            }
            for (int i = 0; i < 4; ++i) {
                plain[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
            }
        }
        return plain;
    };
    const std::string used = std::to_string(bin.size());
    const struct {
        const char* what;
        std::string plain;
        std::string message;
    } cases[] = {
        // Real zeros: 64 MiB inflated from about 64 kB.
        {"weights that inflate far beyond what the network uses",
         writeZipArchive({{"w", std::string(std::size_t{64} << 20, '\0')}, {"x", xml}}, true),
         "its weights entry claims 67108864 bytes, more than the " + used + " its network refers to"},
        {"weights one byte longer than the network uses", writeZipArchive({{"w", bin + '\0'}, {"x", xml}}, true),
         "its weights entry claims " + std::to_string(bin.size() + 1) + " bytes, more than the " + used +
             " its network refers to"},
        {"stored weights claiming more than they hold",
         claim(writeZipArchive({{"w", bin}, {"x", xml}}, false), 0, 0xfffffff0u),
         "its weights entry claims 4294967280 bytes from " + used + " packed, more than those can hold"},
        {"a deflated description claiming more than deflate gives",
         claim(writeZipArchive({{"w", bin}, {"x", xml}}, true), 1, 0xfffffff0u),
         "its description entry claims 4294967280 bytes from "},
    };
    for (const auto& c : cases) {
        try {
            velk::vurko::unpackModelContainer(c.plain);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Fail. Can't read model. " + c.message, 0), 0u) << c.what << ": " << message;
        }
    }
    // The real network's container, deflated, still unpacks whole.
    const velk::vurko::ModelBytes model =
        velk::vurko::unpackModelContainer(writeZipArchive({{"w", bin}, {"x", xml}}, true));
    EXPECT_EQ(model.weights.size(), bin.size());
    EXPECT_EQ(model.description, xml);
}

}  // namespace
