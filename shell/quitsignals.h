#pragma once

#include <functional>

/// Main thread, once, as early as possible: SIGINT, SIGTERM and SIGHUP are caught
/// from here on (the handler only writes to a pipe), so that one coming before the
/// event loop exists waits for it instead of killing the program.
bool InstallQuitSignals();

/// User-interface thread, once, after InstallQuitSignals and once the application
/// object exists: onSignal runs on this thread, from whichever event loop is
/// running, nested ones included, for every signal caught (earlier ones too).
void WatchQuitSignals(std::function<void()> onSignal);
