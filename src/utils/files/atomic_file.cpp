/*
 * Writes an output so that its name goes from the old content to the complete new one in a single
 * step. The path is first resolved to its real target, a temporary file is created in the target's
 * directory, the caller fills it, and commit flushes it and moves it into place. Until then the
 * destructor removes it, and a mutex-guarded list of pending files lets a program that ends
 * abruptly remove them too. Devices, pipes and sockets skip all this and are written directly
 * under the given name.
 */
#include "utils/files/atomic_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "utils/failure/failure.hpp"
#include "utils/files/file_checks.hpp"

namespace velk::utils::files {
namespace {

// The kernel's own limit on symlinks followed in one lookup.
constexpr int kMostLinks = 40;

[[noreturn]] void failWrite(const std::string& path, int errorNumber) {
    velk::utils::fail("Can't write " + path + ": " + std::strerror(errorNumber));
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a chain of symlinks starting at path ends at; that name does not
// exist (the caller saw stat fail with ENOENT). Returns 0 or an errno.
int followDanglingLinks(const std::string& path, std::string& end) {
    std::string current = path;
    // Forty links may be followed and the name after the last is still examined, hence the
    // inclusive bound; a loop runs out of hops and gives ELOOP.
    for (int hops = 0; hops <= kMostLinks; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            end = current;
            return 0;
        }
        // Some file systems, such as procfs, report size 0 for a link, so PATH_MAX stands in.
        // readlink adds no terminator, which is why the length it returns is used below.
        std::vector<char> link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0) {
            return errno;
        }
        const std::string next(link.data(), static_cast<std::size_t>(length));
        // A relative link text counts from the directory holding the link: /a/b pointing to c
        // leads to /a/c.
        current = !next.empty() && next.front() == '/' ? next : directoryOf(current) + "/" + next;
    }
    return ELOOP;
}

// The unfinished temporary files, linked through their members: keeping the
// list allocates nothing, so it works when memory has run out.
std::mutex& unfinishedMutex() {
    static std::mutex mutex;
    return mutex;
}
TemporaryFile* unfinished = nullptr;

unsigned currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(mask);
}

}  // namespace

int writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(descriptor, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // A zero return for a non-empty buffer would otherwise repeat forever, and it leaves errno
        // unset.
        if (done <= 0) {
            return done < 0 ? errno : ENOSPC;
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return 0;
}

OutputPlace placeOutput(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            failWrite(path, EISDIR);
        }
        if (!S_ISREG(status.st_mode)) {
            return {path, true};
        }
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            failWrite(path, errno);
        }
        OutputPlace place{resolved, false};
        std::free(resolved);
        return place;
    }
    const int error = errno;
    if (error != ENOENT) {
        failWrite(path, error);
    }
    OutputPlace place;
    if (const int failure = followDanglingLinks(path, place.target)) {
        failWrite(path, failure);
    }
    return place;
}

TemporaryFile::TemporaryFile(const std::string& path, unsigned mode, bool keepExtension)
    : given(path), place(placeOutput(path)) {
    if (place.inPlace) {
        temporary = path;
        return;
    }
    struct stat status {};
    if (::stat(place.target.c_str(), &status) == 0) {
        present = true;
        device = status.st_dev;
        inode = status.st_ino;
        // A file its owner made read-only is kept, as writing it in place would be refused.
        if (const int error = writeAccessError(place.target)) {
            failWrite(path, error);
        }
    }
    const std::string name = lastNameOf(place.target);
    const auto dot = name.find_last_of('.');
    // A leading dot is no extension, so .conf keeps its whole name. With keepExtension,
    // /out/clip.mp4 gives the pattern /out/.clip.partial-XXXXXX.mp4; staying in one directory
    // keeps the later rename within one file system, which it requires.
    const bool extension = keepExtension && dot != std::string::npos && dot > 0;
    const std::string suffix = extension ? name.substr(dot) : std::string();
    const std::string pattern =
        directoryOf(place.target) + "/." + (extension ? name.substr(0, dot) : name) + ".partial-XXXXXX" + suffix;
    // mkostemps overwrites the X characters in place, so it needs a writable, terminated copy; the
    // suffix length tells it which trailing characters to leave alone.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int descriptor = ::mkostemps(buffer.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (descriptor < 0) {
        failWrite(path, errno);
    }
    temporary = buffer.data();
    {
        const std::lock_guard<std::mutex> lock(unfinishedMutex());
        next = unfinished;
        if (next != nullptr) {
            next->previous = this;
        }
        unfinished = this;
    }
    // mkostemps creates the file with mode 0600, and fchmod ignores the umask, so it is applied by
    // hand: 0666 under umask 022 gives 0644. errno is saved before close can change it.
    const int failure = ::fchmod(descriptor, static_cast<mode_t>(mode & ~currentUmask() & 07777u)) == 0 ? 0 : errno;
    ::close(descriptor);
    if (failure != 0) {
        ::unlink(temporary.c_str());
        forget();  // no destructor runs after a constructor throws
        failWrite(path, failure);
    }
}

TemporaryFile::~TemporaryFile() {
    if (!done && !place.inPlace) {
        ::unlink(temporary.c_str());
    }
    forget();
}

void TemporaryFile::forget() noexcept {
    if (place.inPlace) {
        return;
    }
    const std::lock_guard<std::mutex> lock(unfinishedMutex());
    // Being neither the head nor behind another entry means already removed. This makes a second
    // call harmless, as when the destructor runs after commit.
    if (previous == nullptr && unfinished != this) {
        return;  // not in the list (any more)
    }
    (previous != nullptr ? previous->next : unfinished) = next;
    if (next != nullptr) {
        next->previous = previous;
    }
    previous = next = nullptr;
}

void removeUnfinishedTemporaryFiles() noexcept {
    // The thread that ends the program may be the one holding the lock.
    std::unique_lock<std::mutex> lock(unfinishedMutex(), std::try_to_lock);
    for (const TemporaryFile* file = unfinished; file != nullptr; file = file->next) {
        ::unlink(file->temporary.c_str());
    }
}

long long TemporaryFile::size() const {
    struct stat status {};
    return !place.inPlace && ::stat(temporary.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

void TemporaryFile::commit(ExistingFile existing) {
    if (place.inPlace) {
        done = true;
        return;
    }
    // Data must reach the disk before the name changes, or a crash could leave the target naming
    // an incomplete file. fsync works through this new descriptor, but the writer must have passed
    // its own buffers to the system beforehand.
    const int descriptor = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    int failure = descriptor < 0 ? errno : 0;
    if (failure == 0 && ::fsync(descriptor) != 0) {
        failure = errno;
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (failure != 0) {
        failWrite(given, failure);
    }
    struct stat status {};
    const bool now = ::lstat(place.target.c_str(), &status) == 0;
    if (existing == ExistingFile::Keep) {
        // link() refuses an existing name, so a file created meanwhile survives.
        if (now || ::link(temporary.c_str(), place.target.c_str()) != 0) {
            failure = now ? EEXIST : errno;
        }
        if (failure == EEXIST) {
            throw std::runtime_error("Fail. " + given + " exists; not overwriting it");
        }
        if (failure != 0) {
            failWrite(given, failure);
        }
        ::unlink(temporary.c_str());
        done = true;
        forget();
        return;
    }
    // Two runs that both start without a target show the case: the first renames its file in, the
    // second finds now true but present false and stops. A replaced file is told by its device and
    // inode.
    if (now != present || (now && (status.st_dev != device || status.st_ino != inode))) {
        throw std::runtime_error("Fail. " + given + " was written by another run meanwhile; not replacing it");
    }
    if (::rename(temporary.c_str(), place.target.c_str()) != 0) {
        failWrite(given, errno);
    }
    done = true;
    forget();
}

void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode, ExistingFile existing) {
    // An early refusal spares the writing; commit with Keep checks again for a file that appeared
    // in the meantime.
    if (existing == ExistingFile::Keep) {
        // A dangling symlink names the file it would create.
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0) {
            throw std::runtime_error("Fail. " + path + " exists; not overwriting it");
        }
    }
    TemporaryFile file(path, mode);
    const int descriptor = ::open(file.path().c_str(), O_WRONLY | O_CLOEXEC | (file.inPlace() ? O_TRUNC : 0));
    if (descriptor < 0) {
        failWrite(path, errno);
    }
    const int error = writeAll(descriptor, bytes);
    const int closed = ::close(descriptor);
    if (error != 0 || closed != 0) {
        // An error from writeAll comes first, because close may have changed errno since.
        failWrite(path, error != 0 ? error : errno);
    }
    file.commit(existing);
}

}  // namespace velk::utils::files
