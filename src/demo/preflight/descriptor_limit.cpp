/*
 * Works out how many descriptors a run needs and lifts the process's soft limit towards that
 * number when it falls short. A sufficient limit is left untouched, and the failure text quotes
 * the limit in force after the attempt.
 */
#include "demo/preflight/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace demo {

int descriptorsNeeded(int jobs) {
    constexpr int kBase = 16;
    constexpr int kPerJob = 4;
    return kBase + kPerJob * std::max(1, jobs);
}

std::string ensureDescriptors(int jobs) {
    const rlim_t needed = static_cast<rlim_t>(descriptorsNeeded(jobs));
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
        return "";
    }
    // The soft limit cannot pass the hard one: one job needs 16 + 4 = 20, so a hard limit of 18
    // gives 18.
    const rlim_t reachable = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (reachable > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = reachable;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur >= needed) {
        return "";
    }
    const std::string inputs = jobs > 1 ? std::to_string(jobs) + " inputs at once need" : "a run needs";
    return "too few file descriptors: the limit is " + std::to_string(limit.rlim_cur) + " (ulimit -n), " + inputs +
           " " + std::to_string(needed);
}

}  // namespace demo
