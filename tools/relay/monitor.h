#pragma once

// The relay's HTTP monitor: GET /healthz, /varz (JSON) and /metrics (Prometheus text) on a
// thread and an io_context of its own, so that no monitoring client ever slows the relay. It
// only reads the relay's counters. Each connection gets one answer and is closed; a request
// must come whole within kRequestTime and fit in kRequestBytes. At most kConnections are held
// at once, and accepting never waits for them: one more cuts the oldest connection still
// reading its request from the host that holds the most such connections, so that peers that
// hold connections open without finishing their requests never keep a prompt request waiting.

#include "counters.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

class CMonitor
{
public:
    static constexpr std::chrono::seconds kRequestTime{5};
    static constexpr std::size_t kRequestBytes = 8 * 1024;
    static constexpr std::size_t kConnections = 64;

    /// Main thread: nothing listens yet. The counters outlive the monitor.
    CMonitor(const CRelayCounters &counters,
             std::string version,
             std::chrono::system_clock::time_point start);
    CMonitor(const CMonitor &) = delete;
    CMonitor &operator=(const CMonitor &) = delete;
    /// Main thread: Stop.
    ~CMonitor();

    /// Main thread: binds and listens on endpoint, then serves from the monitor's thread.
    /// Returns the endpoint listening (the real port for port 0); throws
    /// boost::system::system_error when it cannot be opened.
    boost::asio::ip::tcp::endpoint Start(const boost::asio::ip::tcp::endpoint &endpoint);
    /// Main thread: ends serving, drops the connections under way and joins the thread.
    void Stop();

    /// Any thread: the status, content type and body of the answer to method and target.
    struct CAnswer
    {
        unsigned m_status = 404;
        std::string m_type = "text/plain; charset=utf-8";
        std::string m_body;
    };
    CAnswer Answer(const std::string &method, const std::string &target) const;

private:
    class CConnection;

    void DoAccept();
    void MakeRoom();
    long long StartSeconds() const;
    std::uint64_t Figure(const CCounterRow &row) const;
    bool Shown(const CCounterRow &row) const;
    std::string Varz() const;
    std::string Metrics() const;

    const CRelayCounters &m_counters;
    const std::string m_version;
    const std::chrono::system_clock::time_point m_start;
    // Monitor thread: the connections held, oldest first. Before the context, whose handlers
    // still hold connections when it goes.
    std::list<CConnection *> m_connections;
    boost::asio::io_context m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    bool m_stopped = false;       // set once the thread has ended
    bool m_acceptWaiting = false; // monitor thread: an accept is outstanding
    std::thread m_thread;
};
