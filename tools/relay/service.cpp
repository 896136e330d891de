#include "service.h"

#include "historyfile.h"
#include "monitor.h"
#include "notify.h"
#include "relay.h"
#include "secrets.h"

#include "chat/secretfile.h"
#include "lines/chatlines.h"

#include <openssl/crypto.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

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

// Opened before the relay listens, so that a monitor address in use ends the relay at once.
// Null, said on diagnostics, when it cannot be opened.
std::unique_ptr<CMonitor> StartMonitor(const boost::asio::ip::tcp::endpoint &address,
                                       const CRelay &relay,
                                       const std::string &version,
                                       std::chrono::system_clock::time_point start,
                                       const CDiagnostics &diagnostics)
{
    auto monitor = std::make_unique<CMonitor>(relay.Counters(), version, start);
    try {
        const auto endpoint = monitor->Start(address);
        diagnostics.Say(Priority::Notice, "monitor listening on " + EndpointText(endpoint));
    } catch (const boost::system::system_error &e) {
        diagnostics.Say(Priority::Error, "cannot listen for the monitor on " +
                                             EndpointText(address) + ": " + e.code().message());
        return nullptr;
    }
    return monitor;
}

// Until a signal ends the run or the relay has failed, telling the service manager what changed
// every kNotifyEveryNs.
void WaitForStop(const CRelay &relay, const sigset_t &signals)
{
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
}

// After the stop: what ended the run, on diagnostics, and the exit status it gives.
int ExitStatus(const CRelay &relay, const COptions &options, const CDiagnostics &diagnostics)
{
    if (relay.FailedToListen() && options.m_listen.empty()) {
        diagnostics.Say(Priority::Error, "cannot listen on port " + std::to_string(options.m_port) +
                                             ": " + relay.Failure());
        return 1;
    }
    if (relay.FailedToListen()) {
        diagnostics.Say(Priority::Error, "cannot listen on " +
                                             EndpointText(relay.FailedEndpoint()) + ": " +
                                             relay.Failure());
        return 1;
    }
    if (relay.Failed()) {
        diagnostics.Say(Priority::Error, "stopped: " + relay.Failure());
        return 1;
    }
    return 0;
}

// Made non-dumpable first, so that no core ever holds the password; the file is refused (with
// why, never with its content) as ssh refuses a key that others may read.
bool SetClusterPassword(CRelay &relay, const COptions &options, const CDiagnostics &diagnostics)
{
    if (std::string why; !KeepSecretsOutOfCoreDumps(why))
        diagnostics.Say(Priority::Warning, "a core dump could hold the cluster password: " + why);
    try {
        relay.SetClusterPassword(CChat::ReadSecretFile(options.m_clusterPasswordFile));
    } catch (const std::exception &e) {
        diagnostics.Say(Priority::Error,
                        std::string("cannot take the cluster password from ") + e.what());
        return false;
    }
    return true;
}

// The room key from the passphrase file, derived once; said on diagnostics (naming the file,
// never its content) when the file is refused.
std::optional<CChat::CRoomKey> ReadRoomKey(const std::string &path, const CDiagnostics &diagnostics)
{
    if (std::string why; !KeepSecretsOutOfCoreDumps(why))
        diagnostics.Say(Priority::Warning, "a core dump could hold the room key: " + why);
    std::string passphrase;
    try {
        passphrase = CChat::ReadSecretFile(path);
        auto key = CChat::CRoomKey::Derive(passphrase);
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
        return key;
    } catch (const std::exception &e) {
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
        diagnostics.Say(Priority::Error, std::string("cannot take the passphrase: ") + e.what());
        return std::nullopt;
    }
}

} // namespace

bool PrepareProcess(const COptions &options, const CDiagnostics &diagnostics)
{
    // Before the relay's I/O thread exists, as the wire encoding must be.
    std::string note;
    if (std::string error; !ChatLines::SetWireEncoding(options.m_encoding, &error, &note)) {
        diagnostics.Say(Priority::Error, error + "\nTry 'palaver-relay --help'.");
        return false;
    }
    if (!note.empty())
        diagnostics.Say(Priority::Notice, note);
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write of the history file fail (and say so), not end the relay.
    std::signal(SIGXFSZ, SIG_IGN);
    RaiseDescriptorLimit();
    KeepFreedMemory();
    return true;
}

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

int RunRelay(const COptions &options,
             const sigset_t &signals,
             const std::string &version,
             std::chrono::system_clock::time_point start,
             const CDiagnostics &diagnostics)
{
    std::optional<CChat::CRoomKey> key;
    if (!options.m_passphraseFile.empty()) {
        key = ReadRoomKey(options.m_passphraseFile, diagnostics);
        if (!key)
            return 1;
    }
    CRelay relay(stdout, stderr, pthread_self());
    relay.SetRoomKey(std::move(key));
    CChat::CLimits limits = options.m_limits;
    limits.m_spareDescriptors = CRelay::kSpareDescriptors;
    relay.SetLimits(limits);
    relay.SetThreads(options.m_threads);
    relay.SetHistory(options.m_history);
    relay.SetSessionsPerThread(options.m_sessionsPerThread);
    relay.SetLog(options.m_log);
    relay.SetAdmission(options.m_admission);
    if (options.m_cluster) {
        relay.SetCluster(*options.m_cluster, options.m_limits, options.m_history);
        if (!options.m_clusterPasswordFile.empty() &&
            !SetClusterPassword(relay, options, diagnostics))
            return 2;
    }
    if (options.m_historyFile) {
        // Before anything listens: a file that cannot be used ends the relay at once.
        try {
            relay.OpenHistoryFile(*options.m_historyFile, options.m_history);
        } catch (const CHistoryFile::CError &e) {
            diagnostics.Say(Priority::Error, e.what());
            return 1;
        }
    }
    std::unique_ptr<CMonitor> monitor;
    if (options.m_monitor) {
        monitor = StartMonitor(*options.m_monitor, relay, version, start, diagnostics);
        if (!monitor)
            return 1;
    }
    relay.Listen(options.ListenEndpoints());
    WaitForStop(relay, signals);
    if (monitor)
        monitor->Stop();
    const bool printerEnded = relay.StopQuietly();
    const int status = ExitStatus(relay, options, diagnostics);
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
