// palaver-relay [--port N] [--listen ADDR]... [--log MODE] [--monitor ADDR:PORT]
//               [--max-frame BYTES] [--max-queue BYTES] [--encoding NAME] [--threads N]
//               [--cluster redis://HOST:PORT/CHANNEL]
//
// stdout: the lines a server window shows (or the events log, or nothing: --log), in the
// locale's encoding (UTF-8 under a plain ASCII locale without --encoding, which stderr notes
// once); stderr: diagnostics, with the journal's priority prefixes when stderr is the journal
// (diagnostics.h). SIGINT and SIGTERM stop the relay cleanly (exit status 0) within
// a second, dropping lines that stdout does not take by then; SIGHUP is ignored. A port that
// cannot be opened gives exit status 1, bad arguments and an unknown encoding 2. Under a
// service manager that asks for it, READY=1 and a STATUS= line with the clients are sent.

#include "diagnostics.h"
#include "monitor.h"
#include "notify.h"
#include "options.h"
#include "relay.h"

#include "lines/chatlines.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

// How often the main thread looks whether the service manager should hear something new.
constexpr long kNotifyEveryNs = 200'000'000;

// Every connection is a descriptor: take all the system allows this process.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Relay runs and read buffers of up to a few MiB are allocated and freed all the time: freed
// memory is kept for the next ones instead of going back to the system, which would have to
// fault fresh zeroed pages in for every run.
void KeepFreedMemory()
{
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

} // namespace

int main(int argc, char **argv)
{
    const auto startTime = std::chrono::system_clock::now();
    std::setlocale(LC_ALL, "");
    const CDiagnostics diagnostics(stderr);
    const COptions options = ParseOptions(argc, argv);
    switch (options.m_action) {
    case COptions::Action::Help:
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    case COptions::Action::Version:
        std::puts("palaver-relay " PALAVER_VERSION);
        return 0;
    case COptions::Action::Fail:
        diagnostics.Say(Priority::Error, options.m_error + "\nTry 'palaver-relay --help'.");
        return 2;
    case COptions::Action::Run:
        break;
    }
    // Before the relay's I/O thread exists, as the wire encoding must be.
    std::string note;
    if (std::string error; !ChatLines::SetWireEncoding(options.m_encoding, &error, &note)) {
        diagnostics.Say(Priority::Error, error + "\nTry 'palaver-relay --help'.");
        return 2;
    }
    if (!note.empty())
        diagnostics.Say(Priority::Notice, note);

    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    KeepFreedMemory();
    // Blocked before any thread starts, so only sigwait below ever takes them. A hang-up
    // changes nothing: the relay has nothing to reload, and its clients stay connected (a
    // service manager's reload, a closed terminal). The printer's interrupt stays blocked
    // everywhere but in the printer thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    sigset_t blocked = signals;
    sigaddset(&blocked, CRelay::kInterruptSignal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    CRelay relay(stdout, stderr, pthread_self());
    relay.SetLimits(options.m_limits);
    relay.SetThreads(options.m_threads);
    relay.SetLog(options.m_log);
    if (options.m_cluster)
        relay.SetCluster(*options.m_cluster, options.m_limits);
    // Opened before the relay listens, so that a monitor address in use ends the relay at once.
    std::unique_ptr<CMonitor> monitor;
    if (options.m_monitor) {
        monitor = std::make_unique<CMonitor>(relay.Counters(), PALAVER_VERSION, startTime);
        try {
            const auto endpoint = monitor->Start(*options.m_monitor);
            diagnostics.Say(Priority::Notice, "monitor listening on " + EndpointText(endpoint));
        } catch (const boost::system::system_error &e) {
            diagnostics.Say(Priority::Error, "cannot listen for the monitor on " +
                                                 EndpointText(*options.m_monitor) + ": " +
                                                 e.code().message());
            return 1;
        }
    }
    relay.Listen(options.ListenEndpoints());
    CServiceNotifier notifier;
    for (;;) {
        const timespec every{0, kNotifyEveryNs};
        const int signal = sigtimedwait(&signals, nullptr, &every);
        notifier.Update(relay.Listening(),
                        relay.Counters().m_clients.load(std::memory_order_relaxed),
                        relay.Counters().m_clusterState.load(std::memory_order_relaxed));
        if (signal < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            break;
        }
        if (signal == SIGHUP)
            continue;
        // SIGUSR1 from anyone else than the relay is no reason to stop.
        if (signal != SIGUSR1 || relay.Failed())
            break;
    }
    notifier.Stopping();
    if (monitor)
        monitor->Stop();
    const bool printerEnded = relay.StopQuietly();

    int status = 0;
    if (relay.FailedToListen() && options.m_listen.empty()) {
        diagnostics.Say(Priority::Error, "cannot listen on port " + std::to_string(options.m_port) +
                                             ": " + relay.Failure());
        status = 1;
    } else if (relay.FailedToListen()) {
        diagnostics.Say(Priority::Error, "cannot listen on " +
                                             EndpointText(relay.FailedEndpoint()) + ": " +
                                             relay.Failure());
        status = 1;
    } else if (relay.Failed()) {
        diagnostics.Say(Priority::Error, "stopped: " + relay.Failure());
        status = 1;
    }
    // A printer stuck in a write that not even its interrupt ends (a file system that
    // hangs) still uses the relay: the process ends without destroying it. Nothing else is
    // lost by that: the network has been stopped, and stdout is written without stdio's
    // buffer.
    if (!printerEnded) {
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
