#include "utils/files/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "utils/failure/failure.hpp"
#include "utils/files/file_checks.hpp"

namespace velk::utils::files {
namespace {

[[noreturn]] void failWrite(const std::string& path, int errorNumber) {
    velk::utils::fail("Can't write " + path + ": " + std::strerror(errorNumber));
}

// Writes everything or returns the errno of the failure (0 on success).
int writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(descriptor, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return done < 0 ? errno : ENOSPC;
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return 0;
}

void writeThrough(const std::string& path, std::string_view bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (descriptor < 0) {
        failWrite(path, errno);
    }
    const int error = writeAll(descriptor, bytes);
    const int closed = ::close(descriptor);
    if (error != 0 || closed != 0) {
        failWrite(path, error != 0 ? error : errno);
    }
}

unsigned currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(mask);
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode, ExistingFile existing) {
    namespace fs = std::filesystem;
    const FileKind kind = kindOf(path);
    if (existing == ExistingFile::Keep && kind != FileKind::Missing) {
        velk::utils::fail(path + " exists; not overwriting it");
    }
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
        writeThrough(path, bytes);
        return;
    }
    std::error_code error;
    fs::path target = kind == FileKind::Regular ? fs::canonical(path, error) : fs::path(path);
    if (error) {
        failWrite(path, error.value());
    }
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (directory / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = ::mkstemp(name.data());
    if (descriptor < 0) {
        failWrite(path, errno);
    }
    const std::string temporary(name.data());
    int failure = ::fchmod(descriptor, static_cast<mode_t>(mode & ~currentUmask() & 07777u)) == 0 ? 0 : errno;
    if (failure == 0) {
        failure = writeAll(descriptor, bytes);
    }
    if (failure == 0 && ::fsync(descriptor) != 0) {
        failure = errno;
    }
    if (::close(descriptor) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0) {
        if (existing == ExistingFile::Keep) {
            // link() refuses an existing name, so a file created meanwhile survives.
            if (::link(temporary.c_str(), target.c_str()) != 0) {
                failure = errno;
            }
        } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
            failure = errno;
        }
    }
    ::unlink(temporary.c_str());  // after rename the name is gone already
    if (failure == EEXIST && existing == ExistingFile::Keep) {
        velk::utils::fail(path + " exists; not overwriting it");
    }
    if (failure != 0) {
        failWrite(path, failure);
    }
}

TemporaryFile::TemporaryFile(const std::string& path, unsigned mode) : target(path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path resolved = kindOf(path) == FileKind::Regular ? fs::canonical(path, error) : fs::path(path);
    if (error) {
        failWrite(path, error.value());
    }
    target = resolved.string();
    const fs::path directory = resolved.has_parent_path() ? resolved.parent_path() : fs::path(".");
    const std::string pattern = (directory / ("." + resolved.filename().string() + ".partial-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = ::mkstemp(name.data());
    if (descriptor < 0) {
        failWrite(path, errno);
    }
    temporary = name.data();
    const int failure = ::fchmod(descriptor, static_cast<mode_t>(mode & ~currentUmask() & 07777u)) == 0 ? 0 : errno;
    ::close(descriptor);
    if (failure != 0) {
        ::unlink(temporary.c_str());
        failWrite(path, failure);
    }
}

TemporaryFile::~TemporaryFile() {
    if (!committed) {
        ::unlink(temporary.c_str());
    }
}

void TemporaryFile::commit() {
    const int descriptor = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    int failure = descriptor < 0 ? errno : 0;
    if (failure == 0 && ::fsync(descriptor) != 0) {
        failure = errno;
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        failWrite(target, failure);
    }
    committed = true;
}

}  // namespace velk::utils::files
