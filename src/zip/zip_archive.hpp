#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

// A read-only zip archive held in memory, with entries reached by their
// 0-based position in the archive.

// Every failure of the archive layer: not an archive, no such entry, damaged data.
class ZipArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZipArchiveEntry;

class ZipArchive : public std::enable_shared_from_this<ZipArchive> {
public:
    using Ptr = std::shared_ptr<ZipArchive>;

    // Reads the whole stream and opens it as an archive. An empty stream, or
    // bytes that are not a zip archive, throw ZipArchiveError.
    static Ptr Create(std::istream& stream);

    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::uint64_t GetEntriesCount() const;
    // Bytes of the whole archive.
    std::uint64_t GetSize() const;

    // The entry at index; throws ZipArchiveError when there is none. Entries
    // keep the archive alive, and several may be open and read at once.
    std::shared_ptr<ZipArchiveEntry> GetEntry(std::uint64_t index);

private:
    struct State;
    explicit ZipArchive(std::unique_ptr<State> state);

    std::unique_ptr<State> state;
    friend class ZipArchiveEntry;
};

class ZipArchiveEntry {
public:
    ~ZipArchiveEntry();
    ZipArchiveEntry(const ZipArchiveEntry&) = delete;
    ZipArchiveEntry& operator=(const ZipArchiveEntry&) = delete;

    const std::string& GetName() const { return name; }
    // Uncompressed size as recorded in the archive.
    std::uint64_t GetSize() const { return size; }
    // Bytes the entry takes in the archive, and how they are packed.
    std::uint64_t GetCompressedSize() const { return compressedSize; }
    enum class Packing { Stored, Deflated, Other };
    Packing GetPacking() const { return packing; }

    // A stream of the uncompressed bytes, owned by the entry. Damaged data
    // (a bad checksum, more or fewer bytes than GetSize) sets badbit; the
    // check runs as soon as the last recorded byte is delivered, so reading
    // exactly GetSize bytes already shows it. Each call starts over.
    std::istream* GetDecompressionStream();

private:
    friend class ZipArchive;
    class Buffer;
    ZipArchiveEntry(std::shared_ptr<ZipArchive> archive, std::uint64_t index, std::string name, std::uint64_t size,
                    std::uint64_t compressedSize, Packing packing);

    std::shared_ptr<ZipArchive> archive;
    std::uint64_t index;
    std::string name;
    std::uint64_t size;
    std::uint64_t compressedSize;
    Packing packing;
    std::unique_ptr<Buffer> buffer;
    std::unique_ptr<std::istream> stream;
};
