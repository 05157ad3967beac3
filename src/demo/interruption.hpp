#pragma once

namespace demo {

// Ctrl-C, SIGTERM, SIGHUP and SIGPIPE end a run like the end of its source:
// the handlers only note the signal, and the frame loop stops at the start
// of its next pass, so the outputs are finalised with every frame so far.
// A second SIGINT, SIGTERM or SIGHUP ends the program at once (status
// 128 + signal, outputs as they are). No SA_RESTART: a blocked read returns.
void installInterruptionHandlers();

// The first of those signals caught, 0 when none came.
int interruptionSignal();

// The exit status of a run ended by signal: 128 + signal.
inline int interruptedExitStatus(int signal) { return 128 + signal; }

}  // namespace demo
