/*
 * Checks the zip reader against archives built in memory by writeZipArchive, so no files on disk
 * are needed. The round trip runs once with stored and once with deflated entries and reads two
 * entries in turns from one underlying stream, which shows that their read positions don't disturb
 * each other. The other tests cover refused input, an index out of range and damaged data, which
 * must show as a bad stream and not as wrong bytes passed on quietly.
 */
#include "zip/zip_archive.hpp"
#include "zip/zip_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

namespace {

// A fixed seed gives the same bytes on each run, and random bytes hardly compress, so the deflated
// entry stays large too.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// The result is cut to what was really read, so a stream that ends early gives a shorter string
// and fails the comparison, with no zero padding to hide it.
std::string readAll(std::istream& stream, std::uint64_t size) {
    std::string bytes(size, '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    return bytes;
}

class ZipArchiveRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(ZipArchiveRoundTrip, TwoEntriesReadInterleaved) {
    // Larger than the adapter's internal chunk, so reads span several refills.
    const std::string first = randomBytes(300 * 1024 + 7, 1);
    const std::string second = "<net>" + std::string(1000, 'x') + "</net>";
    const std::string archiveBytes = writeZipArchive({{"a.bin", first}, {"b.xml", second}}, GetParam());
    std::istringstream in(archiveBytes);

    auto archive = ZipArchive::Create(in);
    ASSERT_EQ(archive->GetEntriesCount(), 2u);
    auto entry0 = archive->GetEntry(0);
    auto entry1 = archive->GetEntry(1);
    EXPECT_EQ(entry0->GetName(), "a.bin");
    EXPECT_EQ(entry0->GetSize(), first.size());
    EXPECT_EQ(entry1->GetSize(), second.size());

    // Half of entry 0, all of entry 1 byte by byte, then the rest of entry 0.
    std::istream* stream0 = entry0->GetDecompressionStream();
    std::string got0 = readAll(*stream0, first.size() / 2);
    std::istream* stream1 = entry1->GetDecompressionStream();
    std::string got1;
    // The value stays an int until it is compared, because a byte 0xff stored in a char could be
    // mistaken for the end of the stream.
    for (int c = stream1->get(); c != std::char_traits<char>::eof(); c = stream1->get()) {
        got1.push_back(static_cast<char>(c));
    }
    // Reaching the end sets eofbit and failbit but not badbit, so this tells a normal end from a
    // read error.
    EXPECT_FALSE(stream1->bad());
    // The size is odd, 307207 bytes: the first read took 153603 and this one takes the remaining
    // 153604.
    got0 += readAll(*stream0, first.size() - first.size() / 2);
    EXPECT_FALSE(stream0->bad());
    EXPECT_EQ(stream0->peek(), std::char_traits<char>::eof());
    EXPECT_EQ(got0, first);
    EXPECT_EQ(got1, second);

    // The archive may go first: entries keep it alive.
    archive.reset();
    // The first stream of this entry was read to its end, so this also expects a new request to
    // deliver the content from the start.
    EXPECT_EQ(readAll(*entry1->GetDecompressionStream(), second.size()), second);
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, ZipArchiveRoundTrip, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Deflated" : "Stored");
                         });

TEST(ZipArchive, RefusesWhatIsNotAnArchive) {
    // The broken inputs are cut from an archive that is complete, so their missing bytes alone are
    // the reason for refusal.
    const std::string valid = writeZipArchive({{"a", "hello"}, {"b", "world"}}, false);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "this is not a zip archive at all"},
        {"truncated", valid.substr(0, valid.size() - 10)},
        {"head only", valid.substr(0, 30)},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        EXPECT_THROW(ZipArchive::Create(in), ZipArchiveError) << c.what;
    }
}

TEST(ZipArchive, MissingEntryThrows) {
    std::istringstream in(writeZipArchive({{"only", "x"}}));
    auto archive = ZipArchive::Create(in);
    EXPECT_EQ(archive->GetEntriesCount(), 1u);
    EXPECT_THROW(archive->GetEntry(1), ZipArchiveError);
}

TEST(ZipArchive, ChecksumErrorShowsWhenReadingExactlyTheSize) {
    const std::string payload(5000, 'p');
    std::string bytes = writeZipArchive({{"p", payload}}, false);
    // Stored data follows the 30-byte local header and the one-letter name.
    bytes[30 + 1 + 100] ^= 0x01;
    std::istringstream in(bytes);
    auto archive = ZipArchive::Create(in);
    auto entry = archive->GetEntry(0);
    std::istream* stream = entry->GetDecompressionStream();
    std::string got(entry->GetSize(), '\0');
    // Asks for exactly the entry's size and never reads past it, so the checksum has to be judged
    // together with the last byte and not when a caller later meets the end.
    stream->read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_TRUE(stream->bad());
}

}  // namespace
