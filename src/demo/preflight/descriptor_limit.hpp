#pragma once

#include <string>

namespace demo {

// Open descriptors a run needs: the standard streams, the libraries' own, and
// per input running at once its source, its outputs and the read-back. Found
// with ulimit -n: one input needs 8, four at once 12; the rest is headroom
// for a library's fallback or a reconnect.
int descriptorsNeeded(int jobs);

// Raises the soft limit on open descriptors to descriptorsNeeded(jobs) when
// it is lower, as far as the hard limit allows. Returns "" when the limit is
// enough, else the failure line: a run that ran out of descriptors half way
// would blame its encoder or its decoder.
std::string ensureDescriptors(int jobs);

}  // namespace demo
