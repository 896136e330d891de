#pragma once

#include <chrono>
#include <functional>

/// How long a quit signal waits for the user-interface thread to take it: past it, the
/// thread is busy (or its loop not yet running) and the signal ends the program at once,
/// as its default action would, without closing the windows or saving the workspace.
inline constexpr std::chrono::milliseconds kQuitSignalGrace{1000};

/// Main thread, once, as early as possible: SIGINT, SIGTERM and SIGHUP are caught
/// from here on (the handler only writes to a pipe), so that one coming before the
/// event loop exists waits for it, up to kQuitSignalGrace, instead of killing the
/// program. A watchdog thread of its own ends the program for a signal that has not
/// been taken within kQuitSignalGrace.
bool InstallQuitSignals();

/// User-interface thread, once, after InstallQuitSignals and once the application
/// object exists: onSignal runs on this thread, from whichever event loop is
/// running, nested ones included, for every signal caught (earlier ones too).
void WatchQuitSignals(std::function<void()> onSignal);
