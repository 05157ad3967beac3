/*
 * Loads a whole zip archive into memory and reads it through libzip. Create opens the bytes,
 * GetEntry turns an index into an entry with its recorded sizes, and GetDecompressionStream wraps
 * libzip's reader for that entry in a std::istream backed by Buffer. Each entry holds a shared
 * pointer to its archive, so the bytes and the libzip handle outlast every open entry. Failures
 * surface as ZipArchiveError, except while reading a stream, where they become badbit.
 */
#include "zip/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <streambuf>
#include <vector>

namespace {

// The text belongs to the error object, so it is copied out before zip_error_fini releases it.
std::string describe(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

struct ZipArchive::State {
    std::string bytes;  // libzip reads from here: it must outlive archive
    zip_t* archive = nullptr;
};

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state(std::move(state)) {}

// The body runs before the state member is destroyed, so libzip lets go of the bytes while they
// still exist.
ZipArchive::~ZipArchive() {
    // Read-only: nothing to write back.
    zip_discard(state->archive);
}

ZipArchive::Ptr ZipArchive::Create(std::istream& stream) {
    auto state = std::make_unique<State>();
    state->bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        throw ZipArchiveError("Can't read the archive's stream");
    }
    // libzip takes zero bytes for an archive with no entries; nothing we are
    // given empty is meant to be one.
    if (state->bytes.empty()) {
        throw ZipArchiveError("Not a zip archive: no data");
    }

    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer's ownership with State. Moving the unique_ptr later does not move
    // State itself, so the address given here stays valid.
    zip_source_t* source = zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
    if (!source) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipArchiveError(text);
    }
    int code = 0;
    // A successful open hands the source over to the archive. ZIP_CHECKCONS adds consistency
    // checks and makes the open fail on archives that break them.
    state->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!state->archive) {
        code = zip_error_code_zip(&error);
        zip_error_fini(&error);
        zip_source_free(source);  // still ours when the open fails
        throw ZipArchiveError(describe(code));
    }
    zip_error_fini(&error);
    // The constructor is private, which rules out make_shared. The object must still be owned by a
    // shared_ptr, as GetEntry calls shared_from_this.
    return Ptr(new ZipArchive(std::move(state)));
}

std::uint64_t ZipArchive::GetEntriesCount() const {
    const zip_int64_t count = zip_get_num_entries(state->archive, 0);
    // Cast directly, a count of -1 would become a huge number and let any index past GetEntry's
    // range check.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::shared_ptr<ZipArchiveEntry> ZipArchive::GetEntry(std::uint64_t index) {
    if (index >= GetEntriesCount()) {
        throw ZipArchiveError("No entry " + std::to_string(index) + " in the archive");
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    // libzip marks in valid the fields it filled in, so success alone does not prove that the
    // sizes and method can be used.
    if (zip_stat_index(state->archive, index, 0, &stat) != 0 || (stat.valid & kNeeded) != kNeeded) {
        throw ZipArchiveError("Can't read entry " + std::to_string(index) + ": " + zip_strerror(state->archive));
    }
    // Building a std::string from a null pointer is undefined, so an entry without a name gets an
    // empty one.
    std::string name = (stat.valid & ZIP_STAT_NAME) && stat.name ? stat.name : "";
    const ZipArchiveEntry::Packing packing = stat.comp_method == ZIP_CM_STORE     ? ZipArchiveEntry::Packing::Stored
                                             : stat.comp_method == ZIP_CM_DEFLATE ? ZipArchiveEntry::Packing::Deflated
                                                                                  : ZipArchiveEntry::Packing::Other;
    return std::shared_ptr<ZipArchiveEntry>(
        new ZipArchiveEntry(shared_from_this(), index, std::move(name), stat.size, stat.comp_size, packing));
}

std::uint64_t ZipArchive::GetSize() const { return state->bytes.size(); }

// Streams one entry's bytes and checks that they end exactly where the
// archive says, checksum included.
class ZipArchiveEntry::Buffer : public std::streambuf {
public:
    // Takes over the file handle, which the destructor closes.
    Buffer(zip_file_t* file, std::uint64_t expected) : file(file), expected(expected) {}
    ~Buffer() override { zip_fclose(file); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::size_t count = readRaw(chunk.data(), chunk.size());
        if (count == 0) {
            return traits_type::eof();
        }
        setg(chunk.data(), chunk.data(), chunk.data() + count);
        return traits_type::to_int_type(*gptr());
    }

    // Drains what underflow left in chunk first, to keep the bytes in order. With 100 bytes
    // buffered and 1000 asked for, it copies 100 and reads the other 900 directly. A short count
    // means the entry has ended.
    std::streamsize xsgetn(char* destination, std::streamsize count) override {
        std::streamsize done = std::min<std::streamsize>(count, egptr() - gptr());
        if (done > 0) {
            std::memcpy(destination, gptr(), static_cast<std::size_t>(done));
            gbump(static_cast<int>(done));
        }
        // Large reads go straight to the caller's memory.
        while (done < count) {
            const std::size_t got = readRaw(destination + done, static_cast<std::size_t>(count - done));
            if (got == 0) {
                break;
            }
            done += static_cast<std::streamsize>(got);
        }
        return done;
    }

private:
    // Throws ZipArchiveError on damaged data; the istream turns that into badbit.
    std::size_t readRaw(char* destination, std::size_t count) {
        if (finished || count == 0) {
            return 0;
        }
        const zip_int64_t got = zip_fread(file, destination, count);
        if (got < 0) {
            fail(zip_file_strerror(file));
        }
        delivered += static_cast<std::uint64_t>(got);
        // An empty entry ends here on its first read, with delivered and expected both 0.
        if (got == 0) {
            if (delivered != expected) {
                fail("Entry ends before its recorded size");
            }
            finished = true;
            return 0;
        }
        // Checked before returning, so surplus bytes are never reported as read: with 10 expected,
        // a read of 12 throws.
        if (delivered > expected) {
            fail("Entry is longer than its recorded size");
        }
        if (delivered == expected) {
            // libzip checks the CRC only on the read after the last byte, so
            // look for the end now rather than leave it to the caller.
            char extra = 0;
            const zip_int64_t more = zip_fread(file, &extra, 1);
            if (more < 0) {
                fail(zip_file_strerror(file));
            }
            if (more > 0) {
                fail("Entry is longer than its recorded size");
            }
            finished = true;
        }
        return static_cast<std::size_t>(got);
    }

    [[noreturn]] void fail(const std::string& why) {
        // Set before throwing, so later reads report the end instead of touching the failed file
        // again.
        finished = true;
        throw ZipArchiveError(why);
    }

    zip_file_t* file;
    std::uint64_t expected;
    std::uint64_t delivered = 0;
    bool finished = false;
    std::vector<char> chunk = std::vector<char>(64 * 1024);
};

ZipArchiveEntry::ZipArchiveEntry(std::shared_ptr<ZipArchive> archive, std::uint64_t index, std::string name,
                                 std::uint64_t size, std::uint64_t compressedSize, Packing packing)
    : archive(std::move(archive)),
      index(index),
      name(std::move(name)),
      size(size),
      compressedSize(compressedSize),
      packing(packing) {}

// The stream points at the buffer and so goes first. Closing the buffer's file needs the archive,
// which is released only after this body.
ZipArchiveEntry::~ZipArchiveEntry() {
    stream.reset();
    buffer.reset();
}

// Invalidates the pointer returned by the previous call, even when opening the entry again then
// fails.
std::istream* ZipArchiveEntry::GetDecompressionStream() {
    stream.reset();
    buffer.reset();
    zip_file_t* file = zip_fopen_index(archive->state->archive, index, 0);
    if (!file) {
        throw ZipArchiveError("Can't open entry " + std::to_string(index) + ": " +
                              zip_strerror(archive->state->archive));
    }
    buffer = std::make_unique<Buffer>(file, size);
    stream = std::make_unique<std::istream>(buffer.get());
    return stream.get();
}
