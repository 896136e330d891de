#pragma once

#include <functional>

/// User-interface thread, once: SIGINT, SIGTERM and SIGHUP call onSignal on this
/// thread from its event loop (the handler itself only writes to a pipe).
bool InstallQuitSignals(std::function<void()> onSignal);
