/*
 * Pins down the binary record format and the errors of its save and load functions. Writers run
 * against real files whose bytes are compared with literal tables; loaders run on files made by
 * the savers or by hand, through a plain std::ifstream and, for the round trip, through the keyed
 * bifstream as well. Records carry no tags, so a reader must call the loaders in the order and
 * with the counts used for writing. The failure tests compare exact messages, and several also
 * check what was written or consumed before the refusal.
 */
#include "utils/binaryio/binary_records.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <unistd.h>

#include "binaryio_test_support.hpp"

namespace {

using namespace velk::utils::binaryio;
using namespace binaryio_test;

// Shared by closed streams, streams in a bad state and reads that run out of data.
const char* const notGood = "Fail. File is not open, or stream is not good";

// Runs the call and checks it throws a std::runtime_error with exactly this message.
void expectFailure(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        // Doesn't throw, so it can't be caught below. Exceptions of other types, such as
        // std::bad_alloc, pass through and fail the test.
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// Turns a writing function into either the bytes it produced or a file ready for loading, inside
// the fixture's temporary folder.
class RecordsTest : public TempDirTest {
protected:
    // Writes records through the given function and returns the file's bytes.
    Bytes recordBytes(const std::function<void(std::ofstream&)>& write, const std::string& name = "records.bin") {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        write(out);
        // Closing flushes the buffered bytes; reading the file back earlier could miss them.
        out.close();
        return readFile(file);
    }
    std::string recordFile(const std::function<void(std::ofstream&)>& write, const std::string& name = "records.bin") {
        // The records first go to a ".tmp" file, are read back as bytes and stored again under the
        // wanted name, whose path is returned.
        return writeFile(name, recordBytes(write, name + ".tmp"));
    }
};

// Takes CV_32FC1 or CV_64FC1 only: any other type would be written as double.
cv::Mat sequenceImage(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Pixel (2, 3) becomes 2001 - 0.75 = 2000.25. In the sizes used here no two pixels are
            // equal, so swapped rows or columns show up, and quarter steps are exact in float too.
            const double value = r * 1000.5 - c * 0.25;
            if (type == CV_32FC1)
                image.at<float>(r, c) = static_cast<float>(value);
            else
                image.at<double>(r, c) = value;
        }
    }
    return image;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are compared first because cv::norm needs matching arrays. The infinity norm
    // is the largest absolute difference, so 0 means that no pixel differs.
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

TEST(BinarySerializerTest, ReferenceConstantsMatchTheirBitPatterns) {
    std::uint32_t floatBits;
    std::uint64_t doubleBits;
    // memcpy reads the bit pattern without breaking the aliasing rules, as a pointer cast would.
    std::memcpy(&floatBits, &BinarySerializer::reference_float, 4);
    std::memcpy(&doubleBits, &BinarySerializer::reference_double, 8);
    EXPECT_EQ(floatBits, 0xF4C2C77Bu);
    EXPECT_EQ(doubleBits, 0xFB89F1D996CDBB11u);
    EXPECT_TRUE(BinarySerializer::host_float_matches());
    EXPECT_TRUE(BinarySerializer::host_double_matches());
}

TEST(BinarySerializerTest, SelfTestPasses) { EXPECT_NO_THROW(BinarySerializer::test_all()); }

TEST_F(RecordsTest, RecordsHaveTheirExactBytes) {
    struct Case {
        const char* name;
        std::function<void(std::ofstream&)> write;
        Bytes bytes;
    };
    cv::Mat twoFloats = (cv::Mat_<float>(1, 2) << 1.0f, -2.0f);
    // A one-column view into a 3x3 matrix: a row holds 8 bytes, but the next one starts 24 bytes
    // later. Writing the pixels as one block would pick up the neighbouring columns.
    cv::Mat strided = cv::Mat_<double>(3, 3, 0.0)(cv::Rect(1, 0, 1, 2));  // rows not contiguous
    // Row 0 of the view is element (0, 1) of the parent matrix. The expected pixels are therefore
    // 1.0 and then 0.0.
    strided.at<double>(0, 0) = 1.0;
    // Numbers are little-endian: -2 is FE FF FF FF. A string is a 32-bit length and its bytes,
    // without a terminator. An image is rows, cols, type and pixels, but one without elements
    // stops after rows and cols, hence the 8 bytes for 0x0 and 0x5.
    const Case cases[] = {
        {"int 1", [](auto& out) { saveIntBin(1, out); }, {0x01, 0, 0, 0}},
        {"int -2", [](auto& out) { saveIntBin(-2, out); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"int min", [](auto& out) { saveIntBin(INT32_MIN, out); }, {0, 0, 0, 0x80}},
        {"char", [](auto& out) { saveCharBin('\xA5', out); }, {0xA5}},
        {"float 1", [](auto& out) { saveFloatBin(1.0f, out); }, {0, 0, 0x80, 0x3F}},
        {"double 1", [](auto& out) { saveDoubleBin(1.0, out); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"empty string", [](auto& out) { saveStringBin("", out); }, {0, 0, 0, 0}},
        {"string", [](auto& out) { saveStringBin(std::string("a\0b", 3), out); }, {3, 0, 0, 0, 'a', 0, 'b'}},
        {"floats",
         [](auto& out) {
             // Arrays carry no count: two floats are just 8 bytes, so the reader has to know how
             // many to ask for.
             const float f[] = {1.0f, 2.0f};
             saveFloats(f, 2, out);
         },
         {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}},
        {"no floats", [](auto& out) { saveFloats(nullptr, 0, out); }, {}},
        {"doubles",
         [](auto& out) {
             const double d[] = {-2.0};
             saveDoubles(d, 1, out);
         },
         {0, 0, 0, 0, 0, 0, 0, 0xC0}},
        {"0x0 image", [](auto& out) { saveImageBin(cv::Mat(), out); }, Bytes(8, 0)},
        {"0x5 image", [](auto& out) { saveImageBin(cv::Mat(0, 5, CV_32FC1), out); }, {0, 0, 0, 0, 5, 0, 0, 0}},
        {"1x2 float image", [&](auto& out) { saveImageBin(twoFloats, out); }, {1, 0, 0, 0, 2,    0,    0, 0, 5, 0,
                                                                               0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}},
        {"strided double image",
         [&](auto& out) { saveImageBin(strided, out); },
         {2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recordBytes(c.write), c.bytes);
    }
}

// Reads back the records written by writeAll(), through either kind of stream.
struct Written {
    int i = -123456789;
    // The high bit is set, which makes the value negative where char is signed.
    char ch = '\x80';
    float f = -0.1f;
    double d = 6.02214076e23;
    // The explicit length keeps the part after the embedded zero: 6 characters, the zero and 9
    // more make 16.
    std::string s = std::string("keyed \0 or plain", 16);
    std::vector<float> floats{1.0f, 2.0f, -3.5f};
    std::vector<double> doubles{1e-300, -0.0, 42.0};
    // 7 x 73 is 511 pixels, the largest count that ImageRecordLimits shows loading.
    cv::Mat floatImage = sequenceImage(7, 73, CV_32FC1);
    cv::Mat doubleImage = sequenceImage(3, 5, CV_64FC1);
    Bytes embedded = randomBytes(1000, 5);

    // The order here is the contract with expectReadBack; a record added to one must be added at
    // the same place in the other.
    void writeAll(std::ofstream& out, const char* embeddedPath) const {
        saveIntBin(i, out);
        saveCharBin(ch, out);
        saveFloatBin(f, out);
        saveDoubleBin(d, out);
        saveStringBin(s, out);
        saveFloats(floats.data(), static_cast<int>(floats.size()), out);
        // Written twice because expectReadBack reads the floats once with each overload of
        // loadFloats, without and with a checksum.
        saveFloats(floats.data(), static_cast<int>(floats.size()), out);
        saveDoubles(doubles.data(), static_cast<int>(doubles.size()), out);
        saveImageBin(floatImage, out);
        saveImageBin(doubleImage, out);
        saveImageBin(cv::Mat(), out);
        saveFileBin(embeddedPath, out);
    }

    // A template, so the same expectations run on std::ifstream and on bifstream, picking the
    // loader overload for each.
    template <typename Stream>
    void expectReadBack(Stream& in, const std::string& extractedPath) const {
        EXPECT_EQ(loadIntBin(in), i);
        EXPECT_EQ(loadCharBin(in), ch);
        EXPECT_EQ(loadFloatBin(in), f);
        EXPECT_EQ(loadDoubleBin(in), d);
        EXPECT_EQ(loadStringBin(in), s);
        std::vector<float> gotFloats(floats.size());
        loadFloats(gotFloats.data(), static_cast<int>(gotFloats.size()), in);
        EXPECT_EQ(gotFloats, floats);
        // Starts at a value the checksum should replace, so an untouched output would be noticed.
        int checksum = -1;
        loadFloats(gotFloats.data(), static_cast<int>(gotFloats.size()), in, checksum);
        EXPECT_EQ(gotFloats, floats);
        EXPECT_EQ(checksum, 8555);  // over 00 00 80 3F 00 00 00 40 00 00 60 C0
        std::vector<double> gotDoubles(doubles.size());
        loadDoubles(gotDoubles.data(), static_cast<int>(gotDoubles.size()), in);
        EXPECT_EQ(gotDoubles, doubles);
        // One destination serves three loads on purpose: it must change from float to double and
        // from 7x73 to 3x5, and finally become empty.
        cv::Mat image;
        loadImageBin(image, in);
        EXPECT_TRUE(sameImage(image, floatImage));
        loadImageBin(image, in);
        EXPECT_TRUE(sameImage(image, doubleImage));
        loadImageBin(image, in);
        EXPECT_TRUE(image.empty());
        loadFileBin(extractedPath.c_str(), in);
        EXPECT_EQ(readFile(extractedPath), embedded);
        char extra;
        // The last record has to end exactly at the end of the data, so one more byte must fail.
        in.read(&extra, 1);
        EXPECT_FALSE(in.good()) << "records left over";
    }
};

TEST_F(RecordsTest, PlainAndKeyedFilesLoadTheSameValues) {
    const Written written;
    const std::string embeddedPath = writeFile("embedded.bin", written.embedded);
    const Bytes plainBytes = recordBytes([&](auto& out) { written.writeAll(out, embeddedPath.c_str()); });
    const std::string plainFile = writeFile("plain.bin", plainBytes);
    const Bytes key = randomBytes(128, 99);
    // The whole record stream is enciphered in one go. The keyed reader therefore has to carry its
    // keystream across every record boundary.
    const std::string keyedFile = writeFile("keyed.bin", rc4(key, plainBytes));
    {
        SCOPED_TRACE("plain file stream");
        std::ifstream in(plainFile, std::ios::binary);
        written.expectReadBack(in, path("from_plain.bin"));
    }
    {
        SCOPED_TRACE("keyed reader");
        std::ifstream file(keyedFile, std::ios::binary);
        bifstream in(file, key.size(), key.data());
        // Extracts to a name of its own, so a file left by the plain pass can't satisfy this one.
        written.expectReadBack(in, path("from_keyed.bin"));
    }
}

TEST_F(RecordsTest, ChecksumOverFloats) {
    struct Case {
        std::vector<float> values;
        int checksum;
    };
    const Case cases[] = {{{1.0f}, 8003}, {{1.0f, 2.0f}, 4127}, {{}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.size());
        const int count = static_cast<int>(c.values.size());
        std::ifstream in(recordFile([&](auto& out) { saveFloats(c.values.data(), count, out); }));
        // One element more than needed, so the pointer is valid even for the case with no values.
        std::vector<float> got(c.values.size() + 1);
        // The empty case expects 0, which shows that the checksum is set even when nothing is
        // read.
        int checksum = -1;
        loadFloats(got.data(), count, in, checksum);
        EXPECT_EQ(checksum, c.checksum);
    }
}

// rows and cols as they appear in the record, and how loading it ends.
TEST_F(RecordsTest, ImageRecordLimits) {
    struct Case {
        int rows;
        int cols;
        const char* message;  // nullptr: loads back unchanged
    };
    // The product is judged before the signs: -3 x -1000 gives 3000 and counts as too big, while
    // -1 x -1 gives 1 and fails only as incorrect. One zero dimension is incorrect as well; 0x0,
    // which other tests load, is the form for an empty image.
    const Case cases[] = {
        {7, 73, nullptr},
        {1, 511, nullptr},
        {16, 32, "Fail. Image is too big"},
        {1, 512, "Fail. Image is too big"},
        {0, 5, "Fail. Image is incorrect"},
        {5, 0, "Fail. Image is incorrect"},
        {-1, 5, "Fail. Image is incorrect"},
        {-1, -1, "Fail. Image is incorrect"},
        {-3, -1000, "Fail. Image is too big"},
        {65536, 65536, "Fail. Image is too big"},  // product overflows 32 bits to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        // Decides only whether a real image is built for the case. 16x32 qualifies with 512
        // pixels, so it is saved normally and then refused on loading. The 64-bit product keeps
        // 65536x65536 from wrapping to 0.
        const bool valid = c.rows > 0 && c.cols > 0 && c.rows * static_cast<std::int64_t>(c.cols) <= 2048;
        const cv::Mat image = valid ? sequenceImage(c.rows, c.cols, CV_32FC1) : cv::Mat();
        const std::string file = recordFile([&](auto& out) {
            if (valid) {
                saveImageBin(image, out);
            } else {
                // The header is written by hand, since these sizes have no matching image to save.
                saveIntBin(c.rows, out);
                saveIntBin(c.cols, out);
                saveIntBin(CV_32FC1, out);
                const std::vector<float> pixels(64);
                // Some pixel data follows, so a loader that accepted the header wouldn't stop at
                // once for lack of data.
                saveFloats(pixels.data(), 64, out);
            }
        });
        std::ifstream in(file, std::ios::binary);
        cv::Mat loaded;
        if (c.message) {
            expectFailure([&] { loadImageBin(loaded, in); }, c.message);
        } else {
            loadImageBin(loaded, in);
            EXPECT_TRUE(sameImage(loaded, image));
        }
    }
}

TEST_F(RecordsTest, LoadingAnImageReusesMatchingPixelMemoryOnly) {
    const cv::Mat source = sequenceImage(4, 6, CV_64FC1);
    const std::string file = recordFile([&](auto& out) { saveImageBin(source, out); });
    struct Case {
        const char* name;
        cv::Mat destination;
        bool reused;
    };
    const Case cases[] = {
        {"same size and type", cv::Mat(4, 6, CV_64FC1, cv::Scalar(7)), true},
        {"other size", cv::Mat(6, 4, CV_64FC1, cv::Scalar(7)), false},
        {"other type", cv::Mat(4, 6, CV_32FC1, cv::Scalar(7)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clone gives each run its own pixels, leaving the table's image untouched.
        cv::Mat destination = c.destination.clone();
        // It also keeps the old pixels allocated, so a new buffer can't land at the same address
        // and look like reuse.
        const cv::Mat sharer = destination;  // another header on the same pixels
        std::ifstream in(file, std::ios::binary);
        loadImageBin(destination, in);
        EXPECT_TRUE(sameImage(destination, source));
        EXPECT_EQ(destination.data == sharer.data, c.reused);
        // With reused memory the second header shows the loaded pixels; otherwise it must keep the
        // old ones.
        EXPECT_EQ(sameImage(sharer, source), c.reused);
    }
}

TEST_F(RecordsTest, EmptyImageRecordReleasesTheDestination) {
    const std::string file = recordFile([](auto& out) { saveImageBin(cv::Mat(), out); });
    cv::Mat destination(3, 3, CV_32FC1, cv::Scalar(1));
    const cv::Mat sharer = destination;
    std::ifstream in(file, std::ios::binary);
    loadImageBin(destination, in);
    EXPECT_TRUE(destination.empty());
    // Emptying the destination drops only its own reference: the other header still sees the
    // pixels, unchanged.
    EXPECT_EQ(sharer.at<float>(2, 2), 1.0f);
}

TEST_F(RecordsTest, RejectedImagesLeaveOnlyWhatTheFormatSays) {
    // Backs an image header claiming 65536 x 32768 = 2^31 elements, one above the int maximum,
    // without allocating them. The saver must refuse before reading any pixel.
    std::vector<float> tiny(1);
    const int sizes3d[] = {2, 2, 2};
    struct Case {
        const char* name;
        cv::Mat image;
        const char* message;
        Bytes left;
    };
    // The left column shows how far each save got: the type is checked after rows and cols are
    // written, so 8 bytes remain, while the other two refusals come before the first byte.
    const Case cases[] = {
        {"8-bit colour",
         cv::Mat(2, 3, CV_8UC3),
         "Fail. Image type should be CV_32FC1 or CV_64FC1",
         {2, 0, 0, 0, 3, 0, 0, 0}},
        {"2^31 elements", cv::Mat(65536, 32768, CV_32FC1, tiny.data()), "Fail. Image is too big to store", {}},
        {"three dimensions", cv::Mat(3, sizes3d, CV_32FC1), "Fail. Image should be two-dimensional", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected exception is caught inside the writing function, so recordBytes still
        // closes the file and returns what was left in it.
        const Bytes left =
            recordBytes([&](auto& out) { expectFailure([&] { saveImageBin(c.image, out); }, c.message); });
        EXPECT_EQ(left, c.left);
    }
    // Built from single values because saveImageBin refuses this type itself.
    const std::string badType = recordFile([](auto& out) {
        saveIntBin(1, out);
        saveIntBin(1, out);
        saveIntBin(CV_8UC1, out);
        // The one pixel of a 1x1 8-bit image, which makes the record complete: only its type can
        // be the reason for refusal.
        saveCharBin(0, out);
    });
    std::ifstream in(badType, std::ios::binary);
    cv::Mat loaded;
    expectFailure([&] { loadImageBin(loaded, in); }, "Fail. Image type should be CV_32FC1 or CV_64FC1");
}

TEST_F(RecordsTest, NegativeCountsAreRefusedBeforeAnyIo) {
    float f = 0;
    double d = 0;
    int checksum = 0;
    const Bytes written = recordBytes([&](auto& out) {
        expectFailure([&] { saveFloats(&f, -1, out); }, "Fail. Count is negative");
        // INT32_MIN has no positive counterpart in 32 bits, so a check based on negating the count
        // would miss it.
        expectFailure([&] { saveDoubles(&d, INT32_MIN, out); }, "Fail. Count is negative");
    });
    EXPECT_TRUE(written.empty());
    // There is plenty of data, so only the count can make these loads fail.
    std::ifstream in(writeFile("data.bin", Bytes(64, 1)), std::ios::binary);
    expectFailure([&] { loadFloats(&f, -1, in); }, "Fail. Count is negative");
    expectFailure([&] { loadFloats(&f, -1, in, checksum); }, "Fail. Count is negative");
    expectFailure([&] { loadDoubles(&d, -1, in); }, "Fail. Count is negative");
    EXPECT_TRUE(in.good());
    // Position 0 proves that nothing was consumed before the count was checked.
    EXPECT_EQ(in.tellg(), 0);
}

TEST_F(RecordsTest, ReadingPastTheEndFailsInEveryLoader) {
    struct Case {
        const char* name;
        Bytes content;
        std::function<void(std::ifstream&)> load;
        const char* message;
    };
    // The loading functions below capture these by reference, so they are declared before the
    // table and outlive it.
    float floats[4];
    double doubles[2];
    cv::Mat image;
    const std::string target = path("target.bin");
    // Most cases stop short of the size they promise: 15 bytes for four floats, or 3 of the 16
    // pixel bytes of a 1x2 double image. The huge string announces 2147483647 bytes but has one;
    // it must end in the stream error, as an allocation failure isn't a std::runtime_error and
    // would escape expectFailure.
    const Case cases[] = {
        {"int", {1, 2, 3}, [](auto& in) { loadIntBin(in); }, notGood},
        {"char", {}, [](auto& in) { loadCharBin(in); }, notGood},
        {"float", {0, 0, 0x80}, [](auto& in) { loadFloatBin(in); }, notGood},
        {"double", Bytes(7, 0), [](auto& in) { loadDoubleBin(in); }, notGood},
        {"string", {3, 0, 0, 0, 'a', 'b'}, [](auto& in) { loadStringBin(in); }, notGood},
        {"negative string", {0xFF, 0xFF, 0xFF, 0xFF}, [](auto& in) { loadStringBin(in); }, "Fail. Length is negative"},
        {"huge string", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}, [](auto& in) { loadStringBin(in); }, notGood},
        {"floats", Bytes(15, 0), [&](auto& in) { loadFloats(floats, 4, in); }, notGood},
        {"doubles", Bytes(15, 0), [&](auto& in) { loadDoubles(doubles, 2, in); }, notGood},
        {"image pixels",
         {1, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3},
         [&](auto& in) { loadImageBin(image, in); },
         notGood},
        {"image cols", {1, 0, 0, 0}, [&](auto& in) { loadImageBin(image, in); }, notGood},
        {"file", {4, 0, 0, 0, 'a'}, [&](auto& in) { loadFileBin(target.c_str(), in); }, notGood},
        {"empty file", Bytes(4, 0), [&](auto& in) { loadFileBin(target.c_str(), in); }, "Fail. Buffer is empty"},
        {"negative file",
         {0xFE, 0xFF, 0xFF, 0xFF},
         [&](auto& in) { loadFileBin(target.c_str(), in); },
         "Fail. Buffer is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ifstream in(writeFile("short.bin", c.content), std::ios::binary);
        expectFailure([&] { c.load(in); }, c.message);
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "a failed file load must not create the file";
}

TEST_F(RecordsTest, StreamsThatAreNotOpenOrNotGoodAreRefused) {
    std::ofstream closedOut;
    expectFailure([&] { saveIntBin(1, closedOut); }, notGood);
    expectFailure([&] { _check_ofstream(closedOut, true); }, notGood);
    // A default-constructed stream is closed but its state is good, so with false only the state
    // is checked and it passes.
    EXPECT_NO_THROW(_check_ofstream(closedOut, false));
    std::ifstream closedIn;
    expectFailure([&] { loadIntBin(closedIn); }, notGood);
    expectFailure([&] { _check_ifstream(closedIn, true); }, notGood);
    // Wrapping a closed stream is allowed; the check is what refuses it.
    bifstream closedReader(closedIn);
    expectFailure([&] { _check_bifstream(closedReader, true); }, notGood);
    std::ifstream failed(writeFile("x.bin", {1}), std::ios::binary);
    // The end-of-file flag alone makes good() false, though fail() stays false and the file is
    // open.
    failed.setstate(std::ios::eofbit);
    expectFailure([&] { _check_ifstream(failed, false); }, notGood);
    for (int type : {CV_32FC1, CV_64FC1}) EXPECT_NO_THROW(_check_image_type(type));
    // Beside other depths this covers the right depth with two channels, and -1, which is no type
    // at all.
    for (int type : {CV_8UC1, CV_32FC2, CV_16SC1, -1})
        expectFailure([&] { _check_image_type(type); }, "Fail. Image type should be CV_32FC1 or CV_64FC1");
}

TEST_F(RecordsTest, FileEmbeddingFailures) {
    const std::string empty = writeFile("empty.bin", {});
    const std::string missing = path("missing.bin");
    // Sparse files: the size is measured, the contents never read.
    const std::string huge = writeFile("huge.bin", {1});
    const std::string wrapping = writeFile("wrapping.bin", {1});
    // 2^31 is one more than a signed 32-bit length can hold.
    ASSERT_EQ(truncate(huge.c_str(), std::int64_t{1} << 31), 0);
    // 2^32 + 1 would become 1 when cut to 32 bits and pass for a one-byte file, so the size must
    // be compared before it is narrowed.
    ASSERT_EQ(truncate(wrapping.c_str(), (std::int64_t{1} << 32) + 1), 0);
    struct Case {
        const std::string& file;
        const char* message;
    };
    const Case cases[] = {
        {empty, "Fail. File is empty"},
        {missing, notGood},
        {huge, "Fail. File is too big"},
        {wrapping, "Fail. File is too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes written =
            recordBytes([&](auto& out) { expectFailure([&] { saveFileBin(c.file.c_str(), out); }, c.message); });
        // The file is checked before its length is written, so a refusal leaves no partial record
        // behind.
        EXPECT_TRUE(written.empty());
    }
}

TEST_F(RecordsTest, ExtractingOntoAFullDiskIsReported) {
    // On Linux, opening /dev/full works but writing to it fails with "no space left".
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::ifstream in(recordFile([&](auto& out) {
                         saveFileBin(writeFile("small.bin", {1, 2, 3}).c_str(), out);
                     }),
                     std::ios::binary);
    // Three bytes fit in a stream buffer, so the error may appear only on flushing or closing; the
    // loader has to check after that.
    expectFailure([&] { loadFileBin("/dev/full", in); }, notGood);
}

TEST_F(RecordsTest, StringsAndFilesRoundTripWithAwkwardBytes) {
    // 300 zeros need two length bytes, 2C 01, and would come back empty if treated as a C string.
    const std::string text(300, '\0');
    // A single byte is the smallest file that can be embedded, since empty ones are refused.
    const Bytes content = randomBytes(1, 1);
    const std::string source = writeFile("one.bin", content);
    std::ifstream in(recordFile([&](auto& out) {
                         saveStringBin(text, out);
                         saveFileBin(source.c_str(), out);
                     }),
                     std::ios::binary);
    EXPECT_EQ(loadStringBin(in), text);
    const std::string target = writeFile("target.bin", randomBytes(50, 2));  // truncated, not appended to
    loadFileBin(target.c_str(), in);
    EXPECT_EQ(readFile(target), content);
}

}  // namespace
