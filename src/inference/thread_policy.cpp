#include "inference/thread_policy.hpp"

#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace engine {
namespace {

bool waitPolicyReplaced = false;

// OpenMP's own reading: "active" or "passive" in any case, blanks around.
bool knownWaitPolicy(const char* value) {
    while (std::isspace(static_cast<unsigned char>(*value))) ++value;
    std::size_t length = std::strlen(value);
    while (length > 0 && std::isspace(static_cast<unsigned char>(value[length - 1]))) --length;
    return (length == 6 && ::strncasecmp(value, "active", 6) == 0) ||
           (length == 7 && ::strncasecmp(value, "passive", 7) == 0);
}

// Runs before any shared library's initialiser, so OpenMP never sees a
// value it would complain about on stderr in a line of its own. The C
// library is not set up yet: the environment is the array handed over,
// which becomes environ unchanged, so its entry is replaced in place.
void replaceUnknownWaitPolicy(int, char**, char** environment) {
    static char passive[] = "OMP_WAIT_POLICY=passive";
    constexpr std::size_t kNameLength = sizeof "OMP_WAIT_POLICY=" - 1;
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, passive, kNameLength) == 0 && !knownWaitPolicy(*entry + kNameLength)) {
            *entry = passive;
            waitPolicyReplaced = true;
        }
    }
}

__attribute__((section(".preinit_array"),
               used)) void (*const replaceBeforeLibraries)(int, char**, char**) = replaceUnknownWaitPolicy;

}  // namespace

void runWithPassiveThreadWaiting(char** argv) {
    if (!argv || !argv[0] || std::getenv("OMP_WAIT_POLICY")) return;
    if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Still here: the policy applies to programs this one starts, not to itself.
}

std::string waitPolicyWarning() {
    return waitPolicyReplaced ? "OMP_WAIT_POLICY is neither active nor passive; the engine's threads wait passively"
                              : "";
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace engine
