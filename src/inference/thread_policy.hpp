#pragma once

// How the engine's threads wait. oneDNN runs on OpenMP, whose threads spin
// between primitives by default: with another busy process on the machine
// that makes two threads slower than one. OpenMP reads its wait policy once,
// when the library loads, so it has to be in the environment before the
// program starts.

#include <string>

namespace engine {

// Call first thing in main. When OMP_WAIT_POLICY is unset, sets it to
// "passive" and starts the same program again in place (same process id and
// arguments); returns when the variable was already set (so the user's choice
// wins) or when starting again fails, in which case the program goes on with
// OpenMP's default.
void runWithPassiveThreadWaiting(char** argv);

// A value of OMP_WAIT_POLICY that OpenMP does not know is replaced by
// "passive" before any library loads (OpenMP would print its own line about
// it). Then this is the warning text for the program to show, else "".
std::string waitPolicyWarning();

// The cores this process may run on (its CPU affinity, which a batch
// scheduler narrows to what it granted), at least 1.
int usableCores();

}  // namespace engine
