#include "inference/thread_policy.hpp"

#include <cstdlib>

#include <unistd.h>

namespace engine {

void runWithPassiveThreadWaiting(char** argv) {
    if (!argv || !argv[0] || std::getenv("OMP_WAIT_POLICY")) return;
    if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Still here: the policy applies to programs this one starts, not to itself.
}

}  // namespace engine
