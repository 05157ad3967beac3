#include "demo/cancellation/sudden_end.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <system_error>
#include <thread>

#include "demo/report/library_logging.hpp"
#include "utils/files/atomic_file.hpp"

namespace demo {
namespace {

constexpr char kOutOfMemory[] = "pose_demo: out of memory";

std::atomic<bool> ending{false};
// A library called exit(): its line is given, and what fails while the program
// winds down (a thread still running, a destructor) ends it without another.
std::atomic<bool> libraryExit{false};

// True when the address space has no room left for a modest mapping: what a
// library that failed an allocation met just before it gave up.
bool memoryExhausted() {
    constexpr std::size_t kProbe = std::size_t{64} << 20;
    void* probe = ::mmap(nullptr, kProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) {
        return true;
    }
    ::munmap(probe, kProbe);
    return false;
}

[[noreturn]] void endWith(const char* line, const char* detail = "") {
    if (libraryExit.load()) {
        ::_exit(1);
    }
    takeTheLastWord();
    velk::utils::files::removeUnfinishedTemporaryFiles();
    const int out = programStandardError();
    ssize_t ignored = ::write(out, line, std::strlen(line));
    if (*detail != '\0') {
        ignored = ::write(out, ": ", 2);
        ignored = ::write(out, detail, ::strnlen(detail, 200));
    }
    ignored = ::write(out, "\n", 1);
    (void)ignored;
    ::_exit(1);
}

[[noreturn]] void onTerminate() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            endWith(kOutOfMemory);
        } catch (const std::exception& error) {
            // A library that could not start a thread throws its own type.
            if (memoryExhausted()) {
                endWith(kOutOfMemory);
            }
            endWith("pose_demo: unexpected error", error.what());
        } catch (...) {}
    }
    endWith("pose_demo: unexpected error");
}

// A fault while another thread is already ending (one that met the same
// shortage first) waits for that thread's line instead of crashing over it,
// so the handler stays in place for every thread. Any other fault gets the
// default action back and happens again when the handler returns.
void onFault(int signal) {
    if (ending.load() || memoryExhausted()) {
        endWith(kOutOfMemory);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
}

std::atomic<bool> ownEnd{false};
std::atomic<bool> reported{false};

void onExit() {
    if (ownEnd) {
        return;
    }
    libraryExit = true;
    velk::utils::files::removeUnfinishedTemporaryFiles();
    if (ending.exchange(true)) {
        // A thread that met the same shortage first is giving its line and ending the program: its line is the
        // one, given the moment it took the last word.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return;
    }
    if (!reported) {
        const char* line = memoryExhausted() ? kOutOfMemory : "pose_demo: a library ended the program";
        const int out = programStandardError();
        ssize_t ignored = ::write(out, line, std::strlen(line));
        ignored = ::write(out, "\n", 1);
        (void)ignored;
    }
}

}  // namespace

void noteExitReported() { reported = true; }

bool memoryRunOut() { return memoryExhausted(); }

bool threadRefusedForMemory(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system == nullptr || system->code() != std::errc::resource_unavailable_try_again) {
        return false;
    }
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void throwIfMemoryRunOut() {
    if (memoryExhausted()) {
        throw std::bad_alloc();
    }
}

void takeTheLastWord() {
    // Threads failing together give one line; the others wait for the end.
    if (ending.exchange(true)) {
        while (true) {
            ::pause();
        }
    }
}

SuddenEndScope::~SuddenEndScope() { ownEnd = true; }

SuddenEndScope::SuddenEndScope() {
    std::atexit(onExit);
    std::set_terminate(onTerminate);
    struct sigaction action {};
    action.sa_handler = onFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    // SIGTRAP: the media library's allocator traps when an allocation fails.
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGTRAP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace demo
