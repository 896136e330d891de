#pragma once

// Bounded waiting for asynchronous effects in tests: every wait has a deadline,
// and the Qt variant keeps the event loop turning while it waits.

#include <chrono>
#include <thread>

#ifdef QT_CORE_LIB
#include <QCoreApplication>
#include <QElapsedTimer>
#endif

namespace PalaverTest {

using namespace std::chrono_literals;

/// Polls pred until it holds or the timeout passes; returns its last value.
template<typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

#ifdef QT_CORE_LIB
/// Runs the Qt event loop until pred holds or the timeout passes.
template<typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() >= timeout.count())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

/// Runs the Qt event loop for a fixed time (used to show that nothing more arrives).
inline void PumpFor(std::chrono::milliseconds time)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < time.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
#endif

} // namespace PalaverTest
