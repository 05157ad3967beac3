#pragma once

#include <exception>

namespace demo {

// While an object of SuddenEndScope lives, ends the program with one line, the unfinished temporary files removed and
// status 1, where it would otherwise die without a word:
// - an exception that leaves a thread or a noexcept function (a library's
//   destructor that allocates when memory has run out): "pose_demo: out of
//   memory" for a failed allocation, else "pose_demo: unexpected error";
// - a library that aborts or faults when an allocation fails (some do so by
//   design): when a probe mapping of the address space fails too, the cause
//   is the memory, "pose_demo: out of memory". Any other fault stays the
//   crash it is (the default action, a core dump).
// - a library that calls exit() in the middle of the run (the thread
//   library when it cannot start a thread): one line, "pose_demo: out of
//   memory" when the probe fails, else "pose_demo: a library ended the
//   program", the library's status kept.
// Outputs written in place stay as they are. Lives for the whole of main:
// its end (main returning) marks the program's own way out.
class SuddenEndScope {
public:
    SuddenEndScope();
    ~SuddenEndScope();
    SuddenEndScope(const SuddenEndScope&) = delete;
    SuddenEndScope& operator=(const SuddenEndScope&) = delete;
};

// Called by an exit hook that already gave the line of its own.
void noteExitReported();

// True when the address space has no room for a modest mapping.
bool memoryRunOut();

// True when error is a thread the system refused (EAGAIN) while the address
// space is limited (ulimit -v): then the thread's stack is what did not fit,
// even when the memory is back by the time anyone looks.
bool threadRefusedForMemory(const std::exception& error);

// Throws std::bad_alloc when memoryRunOut(): called where a library failed
// without saying why (a decoder or an encoder that does not open, a thread
// that does not start), which memory running out also causes.
void throwIfMemoryRunOut();

// Called before the program's last line on a failure that other threads may
// meet at the same time (memory, threads): returns for the first caller
// only, the others wait for the end it brings.
void takeTheLastWord();

}  // namespace demo
