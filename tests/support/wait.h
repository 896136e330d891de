#pragma once

// Bounded waiting for asynchronous effects in tests: every wait has a deadline,
// and the Qt variant keeps the event loop turning while it waits.

#include <chrono>
#include <thread>

#ifdef QT_CORE_LIB
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#endif

namespace PalaverTest {

using namespace std::chrono_literals;

/// Polls pred until it holds or the timeout passes; returns its last value.
template<typename Pred> bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms)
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
/// Runs the Qt event loop until pred holds or the timeout passes: short nested
/// loops, as the program's own loop would run, with the deleteLater()s of each
/// level carried out in between.
template<typename Pred> bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (pred())
            return true;
        if (clock.elapsed() >= timeout.count())
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

/// Runs the Qt event loop for a fixed time (used to show that nothing more arrives).
inline void PumpFor(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
#endif

} // namespace PalaverTest
