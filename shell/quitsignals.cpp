#include "shell/quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// The last signal caught, and the number of signals the user-interface thread has
// taken from the pipe; the watchdog compares them.
std::atomic<int> g_lastSignal{0};
std::atomic<unsigned> g_caught{0};
std::atomic<unsigned> g_answered{0};
sem_t g_watchdogWake;

void OnQuitSignal(int signal)
{
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    // Non-blocking: a full pipe already holds a quit request.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
    g_lastSignal.store(signal);
    g_caught.fetch_add(1);
    sem_post(&g_watchdogWake); // async-signal-safe
    errno = savedErrno;
}

// Waits for signals; one that the user-interface thread has not taken within
// kQuitSignalGrace (it is busy, or has no loop yet) ends the program as the
// signal's default action would.
void *Watchdog(void *)
{
    for (;;) {
        while (sem_wait(&g_watchdogWake) != 0) {
        }
        const unsigned caught = g_caught.load();
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuitSignalGrace);
        deadline.tv_sec += time_t(grace.count() / 1000000000);
        deadline.tv_nsec += long(grace.count() % 1000000000);
        if (deadline.tv_nsec >= 1000000000) {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1000000000;
        }
        for (;;) {
            if (g_answered.load() >= caught)
                break;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec ||
                (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                const int signal = g_lastSignal.load();
                ::signal(signal, SIG_DFL);
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, signal);
                pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
                ::raise(signal);
                ::_exit(128 + signal); // a signal whose default is not to end the process
            }
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    return nullptr;
}

} // namespace

bool InstallQuitSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return false;
    if (sem_init(&g_watchdogWake, 0, 0) != 0)
        return false;
    // Signals are taken by the other threads, none by the watchdog: it must not be
    // the thread that waits for itself.
    sigset_t quit;
    sigemptyset(&quit);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&quit, signal);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &quit, &previous);
    pthread_t watchdog;
    const bool started = pthread_create(&watchdog, nullptr, &Watchdog, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started)
        return false;
    pthread_detach(watchdog);

    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    return true;
}

void WatchQuitSignals(std::function<void()> onSignal)
{
    if (g_signalPipe[1] < 0)
        return;
    auto *notifier =
        new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [onSignal = std::move(onSignal)] {
                         char bytes[16];
                         const ssize_t taken = ::read(g_signalPipe[1], bytes, sizeof bytes);
                         if (taken > 0) {
                             // Every signal caught so far is answered from here on.
                             g_answered.store(g_caught.load());
                             onSignal();
                         }
                     });
}
