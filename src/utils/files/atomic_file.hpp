#pragma once

#include <string>
#include <string_view>

namespace velk::utils::files {

enum class ExistingFile { Replace, Keep };

// Writes bytes as the whole new content of path so that path never holds a
// partial file: the bytes go to a temporary file in the same directory, are
// flushed to the disk, and the temporary file is renamed into place (with
// ExistingFile::Keep it is linked into place, so an existing file is never
// replaced). On any failure the temporary file is removed and
// std::runtime_error("Fail. Can't write <path>: <reason>") is thrown
// ("Fail. <path> exists; not overwriting it" for Keep).
//
// mode is the new file's permission bits before the umask; the file has them
// before its first byte. A symlink is followed to the file it names. A path
// that names something other than a regular file (/dev/null, a pipe) is
// written straight through, as there is nothing to replace.
void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                         ExistingFile existing = ExistingFile::Replace);

// For writers that need a file stream: a temporary file beside path (the
// name it will take; a symlink is followed), created empty with mode before
// the umask, removed by the destructor unless commit() renamed it into place.
class TemporaryFile {
public:
    TemporaryFile(const std::string& path, unsigned mode);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return temporary; }
    // Flushes the file to the disk and renames it to the final path; throws
    // std::runtime_error("Fail. Can't write <path>: <reason>").
    void commit();

private:
    std::string target;
    std::string temporary;
    bool committed = false;
};

}  // namespace velk::utils::files
