#pragma once

// --cluster: relays that share one room through a Redis channel. Each relay publishes the runs
// of frames its clients send (the wire bytes, 4-byte little-endian length and text, back to
// back) and delivers to its clients every run the channel carries, its own included, so every
// client of every relay gets every frame once, in the channel's one order. While Redis cannot
// be reached the relay is a room of its own, and it connects again with growing pauses.
//
// The connection runs on a thread and an io_context of its own, with two hiredis contexts:
// one publishes, one is subscribed. Nothing there ever waits for the relay's I/O threads, and
// they never wait for Redis.

#include "clusteraddress.h"
#include "counters.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct redisAsyncContext;

class CCluster
{
public:
    using CRun = boost::shared_ptr<std::vector<char>>;

    /// What the cluster asks of the relay, on the cluster's thread.
    struct CHooks
    {
        /// Deliver run to the relay's clients: a run from the channel, or one handed to Publish
        /// that cannot be published any more.
        std::function<void(CRun run)> m_deliver;
        /// The cluster is up (why empty) or has gone down (why says what happened); called at
        /// every change, and once for the first failure while it has never been up.
        std::function<void(bool up, const std::string &why)> m_state;
        /// A line for stderr (a message from the channel dropped), already rate-limited.
        std::function<void(const std::string &line)> m_warn;
    };

    struct CBounds
    {
        std::size_t m_maxFrame = 16 * 1024 * 1024; ///< longest payload a message may hold
        /// Most bytes of received runs the relay may hold before it has sent them on; more, and
        /// the subscriber is cut as behind.
        std::size_t m_maxBehind = 96 * 1024 * 1024;
        /// Most bytes of publishes Redis has not acknowledged; more, and the publisher is cut.
        std::size_t m_maxBacklog = 64 * 1024 * 1024;
    };

    /// Pauses before connecting again: the first, doubled at every failure up to the last.
    static constexpr std::chrono::milliseconds kFirstRetry{100};
    static constexpr std::chrono::milliseconds kLastRetry{5000};
    /// A connection not up by then, or a publish not acknowledged by then, is cut.
    static constexpr std::chrono::seconds kAnswerTime{5};
    /// At most one warning about bad messages in this long.
    static constexpr std::chrono::seconds kWarnEvery{10};

    /// Main thread: nothing runs yet; counters outlive the cluster.
    CCluster(CClusterAddress address, CBounds bounds, CRelayCounters &counters, CHooks hooks);
    CCluster(const CCluster &) = delete;
    CCluster &operator=(const CCluster &) = delete;
    /// Main thread: Stop.
    ~CCluster();

    /// Main thread: the cluster's thread starts connecting.
    void Start();
    /// Main thread: closes both connections and joins the cluster's thread; no hook runs after
    /// this returns. The cluster is down from then on.
    void Stop();

    /// Any thread: whether runs go through the channel now.
    bool Up() const { return m_up.load(std::memory_order_acquire); }
    /// Any thread: hands run to the cluster's thread for the channel; false (and nothing done)
    /// while the cluster is down, when the caller delivers it itself. A run the cluster cannot
    /// publish after all reaches CHooks::m_deliver.
    bool Publish(CRun run);

    /// Any thread: why message is no run of whole frames of at most maxFrame bytes each, or
    /// nothing when it is one.
    static std::optional<std::string>
    CheckRun(const char *data, std::size_t size, std::size_t maxFrame);

private:
    struct CPending
    {
        std::size_t m_bytes;
        std::chrono::steady_clock::time_point m_sent;
    };

    void Connect();
    void Cut(const std::string &why);
    void CheckUp();
    void DoPublish(const CRun &run);
    void Tick();
    void OnMessage(const char *data, std::size_t size);
    void AfterRead();

    static void OnPublisherConnect(const redisAsyncContext *context, int status);
    static void OnSubscriberConnect(const redisAsyncContext *context, int status);
    static void OnDisconnect(const redisAsyncContext *context, int status);
    static void OnPublished(redisAsyncContext *context, void *reply, void *data);
    static void OnSubscribed(redisAsyncContext *context, void *reply, void *data);

    const CClusterAddress m_address;
    const CBounds m_bounds;
    CRelayCounters &m_counters;
    const CHooks m_hooks;
    std::atomic<bool> m_up{false};

    boost::asio::io_context m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_thread;

    // Cluster thread only.
    boost::asio::steady_timer m_retryTimer;
    boost::asio::steady_timer m_tickTimer;
    redisAsyncContext *m_publisher = nullptr;
    redisAsyncContext *m_subscriber = nullptr;
    bool m_publisherUp = false;
    bool m_subscribed = false;
    bool m_stopping = false;
    bool m_everTried = false;
    bool m_downTold = false; // the spell of failures under way has been reported
    std::chrono::milliseconds m_retry = kFirstRetry;
    std::chrono::steady_clock::time_point m_connectStart;
    std::deque<CPending> m_pending; // publishes not acknowledged yet, oldest first
    std::size_t m_pendingBytes = 0;
    std::uint64_t m_badUntold = 0; // bad messages dropped since the last warning
    std::optional<std::chrono::steady_clock::time_point> m_lastWarn;
    // Bytes of received runs not yet released by every session: shared with their deleters,
    // which run on the relay's I/O threads.
    std::shared_ptr<std::atomic<std::size_t>> m_held =
        std::make_shared<std::atomic<std::size_t>>(0);
};
