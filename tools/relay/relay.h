#pragma once

// The server of palaver-relay: relays like a server window and prints the same
// lines on stdout, one per line in the locale's multibyte encoding.

#include "counters.h"
#include "diagnostics.h"
#include "options.h"
#include "printer.h"

#include "chat/server.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CCluster;
class CHistoryFile;

class CRelay : public CChat::CServer
{
public:
    /// Main keeps it blocked in every thread but the printer's (CPrinter).
    static constexpr int kInterruptSignal = CPrinter::kInterruptSignal;
    /// Descriptors that accepting clients leaves to the relay's own files and connections (the
    /// history file and its log, the monitor's clients, the links to Redis, the journal).
    static constexpr int kSpareDescriptors = 16;

    /// Main thread. OnException wakes mainThread with SIGUSR1, which it waits for with sigwait.
    CRelay(std::FILE *lines, std::FILE *diagnostics, pthread_t mainThread);
    /// Main thread.
    ~CRelay() override;

    /// Main thread, before Listen: what stdout shows.
    void SetLog(LogMode log);
    /// Main thread, before Listen: the server's history (--history, --history-bytes), which
    /// the monitor shows too. Replayed messages are written, never received: no log shows them.
    void SetHistory(const CChat::CHistoryLimits &limits);
    /// Main thread, before Listen: share the room through the channel at address (--cluster),
    /// messages from it bounded by limits as the clients' are; with a history (history.m_lines
    /// above 0), the room's history is kept in Redis beside the channel.
    void SetCluster(const CClusterAddress &address,
                    const CChat::CLimits &limits,
                    const CChat::CHistoryLimits &history = {});
    /// Main thread, after SetCluster, before Listen: the password the cluster gives Redis.
    void SetClusterPassword(std::string password);
    /// Main thread, before Listen: the history (--history) begins with what the file at path
    /// keeps, and every run delivered to the clients is written to it from now on. Throws
    /// CHistoryFile::CError, naming the file, when it cannot be used (see historyfile.h).
    void OpenHistoryFile(const std::string &path, const CChat::CHistoryLimits &limits);
    /// Main thread: Start on every endpoint, in order, then the cluster's connection.
    void Listen(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    /// Any thread: whether every endpoint of Listen is listening.
    bool Listening() const;
    /// Any thread: the figures of the relay, written by its I/O thread.
    const CRelayCounters &Counters() const { return m_counters; }

    /// Main thread: a Stop whose closing events are not printed, as a closing window
    /// never shows them either, then the end of the printer thread. Lines still unprinted
    /// get a short time to reach stdout; whatever has not reached it then (stdout is a pipe
    /// nobody reads, a terminal that is held) is dropped and counted on stderr. Returns in
    /// well under a second in every state; false if the printer is stuck in a write that
    /// kInterruptSignal cannot end (the relay must then not be destroyed: see main).
    bool StopQuietly();
    /// Main thread: whether the I/O thread ended on an exception.
    bool Failed() const;
    /// Main thread: whether that happened before every endpoint was listening.
    bool FailedToListen() const;
    /// Main thread: the endpoint that failed to open, if FailedToListen.
    boost::asio::ip::tcp::endpoint FailedEndpoint() const;
    /// Main thread: what ended the I/O thread, for stderr.
    std::string Failure() const;

protected:
    /// I/O thread: the run goes to the cluster's channel while the cluster is up (it comes back
    /// through the channel), else straight to the clients; in both cases after the lines of its
    /// frames have been queued for the printer.
    void OnRun(const boost::shared_ptr<std::vector<char>> &run) override;
    void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload) override;
    void OnAccept(boost::asio::ip::tcp::socket &socket) override;
    void OnError(boost::asio::ip::tcp::socket &socket,
                 const boost::system::error_code &error) override;
    void OnException(const std::exception &e) override;
    void OnListen(const boost::asio::ip::tcp::endpoint &endpoint) override;
    /// I/O thread: counted by its reason; printed at most once a second per address.
    void OnRefuse(const boost::asio::ip::tcp::endpoint &peer, CChat::CRefusal why) override;

private:
    // A session open now, as the events log names it.
    struct CConnection
    {
        std::uint64_t m_number = 0; // in accept order, from 1
        std::wstring m_peer;        // "address:port"
    };

    void OnClusterState(bool up, const std::string &why);
    void PassOn(const boost::shared_ptr<std::vector<char>> &run);
    void DeliverAndKeep(const boost::shared_ptr<std::vector<char>> &run);
    void OnHistoryFileReport(Priority priority, const std::string &line);
    static std::wstring EventLine(const CConnection &connection, const std::wstring &text);
    bool Printing() const;
    void PrintLine(CPrinter::CLine line, const boost::asio::ip::tcp::socket *from = nullptr);

    std::FILE *m_lines;
    const CDiagnostics m_diagnostics;
    const pthread_t m_mainThread;
    std::atomic<bool> m_quiet{false};
    std::atomic<std::size_t> m_listening{0}; // endpoints listening
    std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
    LogMode m_log = LogMode::Window;
    CRelayCounters m_counters;
    mutable std::mutex m_mutex;
    bool m_failed = false;
    std::string m_failure;

    // With several I/O threads in window mode, the receive lines go to the printer in the
    // order their runs are delivered, which is the order every client sees; set before Listen.
    bool m_ordered = false;

    // The sessions' state, which every I/O thread's callbacks change; the events log numbers
    // them and queues their lines under it, so the numbers come out in order.
    std::mutex m_sessionsMutex;
    // The address text of each session, looked up once at its accept.
    std::map<const boost::asio::ip::tcp::socket *, std::wstring> m_addresses;
    // Every session from its accept to its first failure.
    std::map<const boost::asio::ip::tcp::socket *, CConnection> m_connections;
    std::uint64_t m_lastNumber = 0;

    // The refusals printed: one a second per address at most.
    CChat::CRefusalThrottle m_refusals;

    CPrinter m_printer;
    // Set before Listen, stopped before the network, destroyed with the relay.
    std::unique_ptr<CCluster> m_cluster;
    std::string m_clusterUrl;
    bool m_clusterWasUp = false; // cluster thread only
    // Set before Listen, finished once the network has stopped. The runs reach it in the order
    // they are delivered in, which m_deliverMutex keeps when several threads deliver.
    std::unique_ptr<CHistoryFile> m_historyFile;
    std::mutex m_deliverMutex;
};
