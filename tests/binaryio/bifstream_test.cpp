/*
 * Checks bifstream, which reads through a std::ifstream it is given and deciphers RC4 on the way
 * when it has a key. The fixture enciphers random bytes with a separate RC4 and stores them in a
 * file; the tests read that file back in various ways and compare with the plaintext or the raw
 * bytes. Others pin down the refused arguments, the stream state after a read and what is left of
 * the file stream once the reader is gone.
 */
#include "utils/binaryio/bifstream.hpp"

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binaryio_test_support.hpp"

namespace {

using velk::utils::binaryio::bifstream;
using namespace binaryio_test;

class BifstreamTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        key = randomBytes(128, 7);
        // 10007 bytes take RC4's 256-step index round 39 times and 23 bytes further, so
        // wrap-around is covered.
        plain = randomBytes(10007, 11);
        // RC4 is its own inverse, so enciphering here and deciphering in the reader use the same
        // operation.
        cipherFile = writeFile("cipher.bin", rc4(key, plain));
    }
    Bytes key;
    Bytes plain;
    std::string cipherFile;
};

struct Vector {
    const char* key;
    const char* plaintext;
    Bytes ciphertext;
};

TEST_F(BifstreamTest, DeciphersPublishedTestVectors) {
    const Vector vectors[] = {
        {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        {"Secret",
         "Attack at dawn",
         {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        ASSERT_EQ(rc4(bytesOf(v.key), bytesOf(v.plaintext)), v.ciphertext);  // the reference agrees too
        std::ifstream file(writeFile(std::string(v.key) + ".bin", v.ciphertext), std::ios::binary);
        // strlen keeps the terminating zero out of the key: "Key" gives 3 bytes.
        bifstream in(file, std::strlen(v.key), reinterpret_cast<const unsigned char*>(v.key));
        // RC4 keeps the length, so the 9 cipher bytes of the first vector give the 9 letters of
        // "Plaintext".
        std::string text(v.ciphertext.size(), '\0');
        in.read(text.data(), static_cast<std::int64_t>(text.size()));
        EXPECT_TRUE(in.good());
        EXPECT_EQ(text, v.plaintext);
    }
}

// The keystream position must carry across reads, whatever their sizes.
TEST_F(BifstreamTest, AnySplitOfReadsYieldsTheSameBytes) {
    struct Split {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        std::vector<std::int64_t> (*pieces)(std::int64_t total);
    };
    const Split splits[] = {
        {"one call", [](std::int64_t total) { return std::vector<std::int64_t>{total}; }},
        {"byte by byte", [](std::int64_t total) { return std::vector<std::int64_t>(total, 1); }},
        {"random pieces",
         [](std::int64_t total) {
             std::mt19937 generator(3);
             // Starting at 0 mixes in empty reads, and going up to 300 lets one piece span more
             // than a full 256-step round.
             std::uniform_int_distribution<std::int64_t> size(0, 300);
             std::vector<std::int64_t> out;
             for (std::int64_t left = total; left > 0;) {
                 // Capping at what is left makes the pieces add up to exactly total; a drawn 0
                 // just leads to another turn.
                 out.push_back(std::min(left, size(generator)));
                 left -= out.back();
             }
             return out;
         }},
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        std::ifstream file(cipherFile, std::ios::binary);
        // A new reader for each split starts the keystream afresh, matching the file reopened at
        // offset 0.
        bifstream in(file, key.size(), key.data());
        Bytes got(plain.size());
        std::int64_t at = 0;
        for (auto piece : split.pieces(static_cast<std::int64_t>(plain.size()))) {
            in.read(reinterpret_cast<char*>(got.data() + at), piece);
            at += piece;
        }
        EXPECT_TRUE(in.good());
        EXPECT_EQ(got, plain);
    }
}

TEST_F(BifstreamTest, PlainModeReturnsTheFileUnchanged) {
    std::ifstream file(cipherFile, std::ios::binary);
    bifstream in(file);
    Bytes got(plain.size());
    in.read(reinterpret_cast<char*>(got.data()), 5);
    // 5 bytes and then 10002, so the second read has to go on where the first stopped.
    in.read(reinterpret_cast<char*>(got.data() + 5), static_cast<std::int64_t>(got.size() - 5));
    EXPECT_TRUE(in.good());
    // Without a key the expected bytes are the ciphertext, as that is what the file holds.
    EXPECT_EQ(got, rc4(key, plain));
}

TEST_F(BifstreamTest, ZeroLengthReadTouchesNothing) {
    std::ifstream file(cipherFile, std::ios::binary);
    bifstream in(file, key.size(), key.data());
    char sentinel[4] = {'a', 'b', 'c', 'd'};
    in.read(sentinel, 0);
    EXPECT_EQ(std::string(sentinel, 4), "abcd");
    EXPECT_TRUE(in.good());
    Bytes got(16);
    in.read(reinterpret_cast<char*>(got.data()), 16);
    EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + 16));  // keystream did not move
}

TEST_F(BifstreamTest, ReadingPastTheEndLeavesTheStreamNotGood) {
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        std::ifstream file(cipherFile, std::ios::binary);
        auto in = keyed ? std::make_unique<bifstream>(file, key.size(), key.data()) : std::make_unique<bifstream>(file);
        std::vector<char> got(plain.size() + 1);
        in->read(got.data(), static_cast<std::int64_t>(plain.size()));
        // Taking exactly the last byte doesn't raise the end-of-file flag; only asking for one
        // more does.
        EXPECT_TRUE(in->good());
        in->read(got.data(), 1);
        EXPECT_FALSE(in->good());
        EXPECT_TRUE(in->is_open());
    }
}

TEST_F(BifstreamTest, KeyedConstructorRefusesMissingKeyData) {
    const unsigned char oneByte = 1;
    struct Case {
        // 64 bits wide, so that a length beyond the int range reaches the constructor unchanged.
        std::uint64_t length;
        const unsigned char* key;
        const char* message;
    };
    // The first case breaks both rules and expects the length message, so the length is checked
    // before the pointer.
    const Case cases[] = {
        {0, nullptr, "Fail. Incorrect key data length"},
        {0, &oneByte, "Fail. Incorrect key data length"},
        {1, nullptr, "Fail. There is no key data"},
        {std::uint64_t{1} << 32 | 1, &oneByte, "Fail. Incorrect key data length"},  // would wrap to 1 as an int
    };
    std::ifstream file(cipherFile, std::ios::binary);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        try {
            bifstream in(file, c.length, c.key);
            // Records the failure without throwing, so the loop goes on to the remaining cases.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(BifstreamTest, KeyMayBeWipedRightAfterConstruction) {
    Bytes copy = key;
    std::ifstream file(cipherFile, std::ios::binary);
    bifstream in(file, copy.size(), copy.data());
    // The reader must have taken what it needs from the key while being constructed; a kept
    // pointer would now decipher with zeros.
    std::fill(copy.begin(), copy.end(), 0);
    Bytes got(64);
    in.read(reinterpret_cast<char*>(got.data()), 64);
    EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + 64));
}

TEST_F(BifstreamTest, NegativeLengthIsRefusedInBothModes) {
    std::ifstream file(cipherFile, std::ios::binary);
    bifstream plainIn(file);
    bifstream keyedIn(file, key.size(), key.data());
    char byte = 0;
    EXPECT_THROW(plainIn.read(&byte, -1), std::runtime_error);
    EXPECT_THROW(keyedIn.read(&byte, -8), std::runtime_error);
    // The refusal has to come before the file is touched: the state is still good and the position
    // still 0.
    EXPECT_TRUE(file.good());
    EXPECT_EQ(file.tellg(), 0);
}

TEST_F(BifstreamTest, DestroyingTheReaderLeavesTheFileStreamUsable) {
    std::ifstream file(cipherFile, std::ios::binary);
    {
        bifstream in(file, key.size(), key.data());
        char first[10];
        in.read(first, 10);
    }
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(file.good());
    char next[5];
    file.read(next, 5);
    EXPECT_TRUE(file.good());
    const Bytes cipher = rc4(key, plain);
    // The reader took 10 bytes, so the file stream continues at offset 10. Reading ahead inside
    // bifstream would break this.
    EXPECT_EQ(Bytes(next, next + 5), Bytes(cipher.begin() + 10, cipher.begin() + 15));
}

}  // namespace
