#pragma once

#include <string>
#include <string_view>

namespace velk::utils::files {

enum class ExistingFile { Replace, Keep };

// Where an output named path is written. A symlink (a chain of them, dangling
// or not) is resolved to the name it leads to, and the rules apply to that
// target: a regular file or a name that does not exist yet is replaced
// atomically (inPlace false, target the resolved name); a device, a pipe or a
// socket is written through as named (inPlace true), never replaced, as there
// is no content to keep and replacing it would remove the node itself.
// Throws std::runtime_error("Fail. Can't write <path>: <reason>") for a
// directory, a symlink loop or a name whose folder cannot be reached.
struct OutputPlace {
    std::string target;
    bool inPlace = false;
};
OutputPlace placeOutput(const std::string& path);

// An output under construction (refused when the target is a file this
// process may not write, though renaming over it would work): a temporary file beside the target of path
// (see placeOutput), created empty with mode before the umask under a name of
// its own (".NAME.partial-XXXXXX", or ".STEM.partial-XXXXXX.EXT" with
// keepExtension, for writers that pick a format by the extension), so
// overlapping runs never share one. Removed by the destructor unless commit()
// renamed it into place. For a target written in place, path() is the name as
// given and nothing is created, renamed or removed.
class TemporaryFile {
public:
    // Throws std::runtime_error("Fail. Can't write <path>: <reason>").
    TemporaryFile(const std::string& path, unsigned mode, bool keepExtension = false);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // The name to write to.
    const std::string& path() const { return temporary; }
    bool inPlace() const { return place.inPlace; }
    // Bytes written to the temporary file so far (0 in place).
    long long size() const;
    // Flushes the file to the disk and renames it to the target. Refuses
    // (and keeps what is there) when another writer placed a file under the
    // target's name since this one began, or, with ExistingFile::Keep, when
    // anything is there at all. Throws std::runtime_error("Fail. Can't write
    // <path>: <reason>") or ("Fail. <path> ...; not replacing it").
    void commit(ExistingFile existing = ExistingFile::Replace);

private:
    friend void removeUnfinishedTemporaryFiles() noexcept;
    void forget() noexcept;  // leaves the list of unfinished files

    std::string given;
    OutputPlace place;
    TemporaryFile* previous = nullptr;  // the unfinished temporary files of the process, for
    TemporaryFile* next = nullptr;      // removeUnfinishedTemporaryFiles
    std::string temporary;
    bool present = false;  // at the start: a file was there, of this identity
    unsigned long long device = 0, inode = 0;
    bool done = false;
};

// Removes the file of every TemporaryFile not yet committed or destroyed,
// for a program that must end at once, without its destructors (see
// std::terminate). Waits on no lock a thread could hold for long.
void removeUnfinishedTemporaryFiles() noexcept;

// Writes bytes as the whole new content of path through a TemporaryFile, so
// path never holds a partial file; with ExistingFile::Keep an existing file
// is never replaced ("Fail. <path> exists; not overwriting it"). On any
// failure std::runtime_error("Fail. Can't write <path>: <reason>") is thrown
// and nothing is left behind.
void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                         ExistingFile existing = ExistingFile::Replace);

// Writes everything to the descriptor; returns 0 or the errno of the failure
// (ENOSPC when the system accepts no byte without saying why).
int writeAll(int descriptor, std::string_view bytes);

}  // namespace velk::utils::files
