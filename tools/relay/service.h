#pragma once

// palaver-relay's run as a process: what the process is set up with before any thread starts,
// and the run from the relay's start to its exit status.

#include "diagnostics.h"
#include "options.h"

#include <signal.h>

#include <chrono>
#include <string>

/// Main thread, before any other thread exists: the wire encoding of --encoding (false, said on
/// diagnostics, when it is unknown), SIGPIPE ignored, all the descriptors the system allows, and
/// freed memory kept for the next runs.
bool PrepareProcess(const COptions &options, const CDiagnostics &diagnostics);

/// The signals main blocks in every thread before RunRelay: those that end the run, SIGHUP (which
/// changes nothing: the relay has nothing to reload, and its clients stay connected) and SIGUSR1,
/// the relay's own news of a failure.
sigset_t StopSignals();

/// Main thread, with StopSignals and CRelay::kInterruptSignal blocked in every thread: relays as
/// options say until a signal of StopSignals ends the run or the relay fails, with the monitor
/// (telling version and start) and the service manager's readiness. Returns the exit status: 0
/// after a clean stop, 1 when a port or the monitor's address cannot be opened or the relay
/// failed, 2 when the cluster's password file is refused. A printer stuck in a write ends the
/// process here (see CRelay::StopQuietly).
int RunRelay(const COptions &options,
             const sigset_t &signals,
             const std::string &version,
             std::chrono::system_clock::time_point start,
             const CDiagnostics &diagnostics);
