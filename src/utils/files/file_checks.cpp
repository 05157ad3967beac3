/*
 * Answers questions about a path and reads a file into a buffer of bounded size. The queries go
 * through stat, so a symlink counts as what it leads to, and they open nothing. writeAccessError
 * uses the atomic writer's placeOutput, so both judge a missing name by the same resolved target.
 * readBounded turns directories away through kindOf and reports its outcome as a BoundedRead
 * value.
 */
#include "utils/files/file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "utils/files/atomic_file.hpp"

namespace velk::utils::files {

FileKind kindOf(const std::string& path) {
    struct stat status {};
    // Any stat failure counts as Missing, including a folder on the way that may not be searched.
    if (::stat(path.c_str(), &status) != 0) {
        return FileKind::Missing;
    }
    if (S_ISREG(status.st_mode)) return FileKind::Regular;
    if (S_ISDIR(status.st_mode)) return FileKind::Directory;
    if (S_ISFIFO(status.st_mode)) return FileKind::Fifo;
    return FileKind::Other;
}

std::string describeKind(FileKind kind) {
    switch (kind) {
        case FileKind::Missing: return "missing";
        case FileKind::Regular: return "";
        case FileKind::Directory: return "a directory";
        case FileKind::Fifo: return "a pipe (FIFO)";
        case FileKind::Other: return "a device or socket";
    }
    return "";
}

unsigned permissionsForOthers(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    // Mode 0644 gives 044, mode 0600 gives 0.
    return static_cast<unsigned>(status.st_mode) & 077u;
}

std::string octalMode(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "?";
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode) & 07777u);
    return text;
}

int writeAccessError(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return EISDIR;
        }
        return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT) {
        return errno;
    }
    // Missing (or a dangling symlink): the folder of the name it would create.
    try {
        const std::string target = placeOutput(path).target;
        const auto slash = target.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        // Creating a file changes its folder, so the folder needs write permission to take the
        // name and search permission to reach it.
        return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    } catch (const std::runtime_error&) {
        return ELOOP;
    }
}

BoundedRead readBounded(const std::string& path, std::size_t limit, std::vector<char>& bytes, int& errorNumber) {
    // Tested first because opening a directory for reading succeeds and only the read would fail.
    if (kindOf(path) == FileKind::Directory) {
        return BoundedRead::Directory;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        errorNumber = errno;
        return BoundedRead::CannotOpen;
    }
    // One byte more than the limit shows a file that is too large.
    bytes.assign(limit + 1, '\0');
    std::size_t filled = 0;
    BoundedRead result = BoundedRead::Ok;
    // A pipe may deliver less than was asked for, so reading goes on to the end of the data or a
    // full buffer. With limit 10 the buffer has 11 bytes: a 10-byte file ends with got at 0 and is
    // Ok, an 11-byte file fills it and is TooLarge.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            errorNumber = errno;
            result = BoundedRead::ReadError;
            break;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    if (result == BoundedRead::Ok && filled > limit) {
        result = BoundedRead::TooLarge;
    }
    // Shrinking keeps the storage: nothing is copied.
    bytes.resize(result == BoundedRead::Ok ? filled : bytes.size());
    // After TooLarge or ReadError bytes keeps its full size, with whatever was read still in it.
    return result;
}

}  // namespace velk::utils::files
