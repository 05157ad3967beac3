/*
 * Builds the archive in a growable libzip memory source instead of a file on disk. Each entry is
 * queued with its compression method, and zip_close then does the actual writing into the source,
 * which is reopened and copied into the returned string. Failures end in a ZipArchiveError.
 */
#include "zip/zip_writer.hpp"

#include <zip.h>

#include "zip/zip_archive.hpp"

namespace {

// Owns a zip source; libzip keeps its own reference while an archive uses it.
struct SourceHolder {
    zip_source_t* source = nullptr;
    // Runs on a thrown error too; zip_source_free ignores null.
    ~SourceHolder() { zip_source_free(source); }
};

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    throw ZipArchiveError(what + ": " + zip_error_strerror(error));
}

}  // namespace

std::string writeZipArchive(const std::vector<ZipWriterEntry>& entries, bool compress) {
    zip_error_t error;
    zip_error_init(&error);
    SourceHolder target;
    target.source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target.source) {
        fail("Can't create the archive", &error);
    }
    // Keep the buffer after zip_close has written into it.
    zip_source_keep(target.source);
    zip_t* archive = zip_open_from_source(target.source, ZIP_TRUNCATE, &error);
    if (!archive) {
        fail("Can't create the archive", &error);
    }
    for (const auto& entry : entries) {
        // The last argument 0 leaves the bytes with the caller: libzip neither copies nor frees
        // them, and reads them during zip_close.
        zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        if (!data) {
            zip_discard(archive);
            throw ZipArchiveError("Can't add " + entry.name);
        }
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A successful zip_file_add hands data to the archive; after a failure it is still
            // ours to free.
            zip_source_free(data);
            // The message belongs to the archive, so it is copied before zip_discard.
            const std::string text = zip_strerror(archive);
            zip_discard(archive);
            throw ZipArchiveError("Can't add " + entry.name + ": " + text);
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
            const std::string text = zip_strerror(archive);
            zip_discard(archive);
            throw ZipArchiveError("Can't set compression: " + text);
        }
    }
    if (zip_close(archive) != 0) {
        const std::string text = zip_strerror(archive);
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(archive);
        throw ZipArchiveError("Can't write the archive: " + text);
    }

    if (zip_source_open(target.source) != 0) {
        fail("Can't read the written archive", zip_source_error(target.source));
    }
    std::string result;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Without a reported size the result stays empty and is refused below.
    if (zip_source_stat(target.source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        result.resize(stat.size);
    }
    std::size_t done = 0;
    while (done < result.size()) {
        const zip_int64_t got = zip_source_read(target.source, result.data() + done, result.size() - done);
        // 0 means the end and a negative value an error; either leaves done short of the size.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    zip_source_close(target.source);
    if (done != result.size() || result.empty()) {
        throw ZipArchiveError("Can't read the written archive");
    }
    return result;
}
