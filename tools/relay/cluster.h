#pragma once

// --cluster: relays that share one room through a Redis channel. Each relay publishes the runs
// of frames its clients send (the wire bytes, 4-byte little-endian length and text, back to
// back) and delivers to its clients every run the channel carries, its own included, so every
// client of every relay gets every frame once, in the channel's one order. While Redis cannot
// be reached the relay is a room of its own, and it connects again with growing pauses.
//
// The connection runs on a thread and an io_context of its own, with two links to Redis (our
// own sockets, hiredis's reply parser only): one publishes, one is subscribed. Nothing there
// ever waits for the relay's I/O threads, and they never wait for Redis. Whatever Redis sends,
// it is at worst a cut of both links and a new connection after a pause.
//
// With a history (--history), the room's past lives in Redis beside the channel
// (clusterhistory.h): every publish also appends the run to a stream, the channel's messages
// carry the run's id in it, and at every connection a third link reads the stream's newest runs
// for the server's history while the channel's messages wait; only those newer than the last
// run read are delivered then, after the runs read that the relay missed while it was cut off.
// While Redis is away the server's own history goes on from what its clients send; once it is
// back, the stream's replaces it.

#include "clusteraddress.h"
#include "clusterhistory.h"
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

class CRedisLink;
struct CRedisReply;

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
        /// With a history: the messages the stream holds, oldest first, for the server's
        /// history; every m_deliver after it follows them in the room's order.
        std::function<void(std::vector<std::string> payloads)> m_replaceHistory;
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

    /// Any thread: the bounds for a relay whose clients may send frames of up to maxFrame
    /// bytes and hold up to maxQueue bytes each; none of them wraps, whatever the two are.
    static CBounds BoundsFor(std::size_t maxFrame, std::size_t maxQueue);
    /// Any thread: the most bytes a reply on the subscribed link may hold (a message with the
    /// largest run a relay of these bounds publishes); on the publishing link, kReplySlack.
    static std::size_t MaxMessageReply(const CBounds &bounds);
    /// Room for a reply's framing beside its payload, and all a publish's answer may take.
    static constexpr std::size_t kReplySlack = 64 * 1024;

    /// Pauses before connecting again: the first, doubled at every failure up to the last.
    static constexpr std::chrono::milliseconds kFirstRetry{100};
    static constexpr std::chrono::milliseconds kLastRetry{5000};
    /// A connection not up by then, or a publish not acknowledged by then, is cut.
    static constexpr std::chrono::seconds kAnswerTime{5};
    /// At most one warning about bad messages in this long.
    static constexpr std::chrono::seconds kWarnEvery{10};

    /// Main thread: nothing runs yet; counters outlive the cluster. A history of history.m_lines
    /// messages (none for 0) is kept in Redis beside the channel.
    CCluster(CClusterAddress address,
             CBounds bounds,
             CRelayCounters &counters,
             CHooks hooks,
             const CChat::CHistoryLimits &history = {});
    CCluster(const CCluster &) = delete;
    CCluster &operator=(const CCluster &) = delete;
    /// Main thread: Stop.
    ~CCluster();

    /// Main thread, before Start: every connection to Redis first gives it password (AUTH),
    /// before anything else; an error in answer is the cluster down, said without the password.
    void SetPassword(std::string password);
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
    // A run handed to the publisher: sent, and not acknowledged yet; or held back, unsent, while
    // the publishes before it are answered after Redis has refused one.
    struct CPending
    {
        CRun m_run;
        std::chrono::steady_clock::time_point m_sent;
        bool m_wasSent = true;
    };

    // A run from the channel with its id, waiting for the history to be read.
    struct CHeld
    {
        CStreamId m_id;
        CRun m_run;
    };

    bool History() const { return m_history.m_lines > 0; }
    std::shared_ptr<CRedisLink> MakeLink(bool subscriber);
    void ReadHistory();
    void OnScriptLoaded(const CRedisReply &reply);
    void OnHistory(const CRedisReply &reply);
    void DropMessage(const std::string &why, std::uint64_t count = 1);
    CRun HeldRun(const std::vector<std::string> &payloads);
    void Connect();
    void OnAuthAnswer(const CRedisReply &reply);
    void Cut(std::string why, bool refused = false);
    void CheckUp();
    void DoPublish(const CRun &run);
    void Tick();
    void OnPublished(const CRedisReply &reply);
    void DeliverUnsent();
    void OnPush(const CRedisReply &reply);
    void OnMessage(const std::string &message);

    const CClusterAddress m_address;
    const CBounds m_bounds;
    CRelayCounters &m_counters;
    const CHooks m_hooks;
    std::optional<std::string> m_password; // set before Start
    const CChat::CHistoryLimits m_history;
    const std::string m_streamKey;
    const std::string m_indexKey;
    std::atomic<bool> m_up{false};

    boost::asio::io_context m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_thread;

    // Cluster thread only.
    boost::asio::steady_timer m_retryTimer;
    boost::asio::steady_timer m_tickTimer;
    std::shared_ptr<CRedisLink> m_publisher;
    std::shared_ptr<CRedisLink> m_subscriber;
    std::shared_ptr<CRedisLink> m_reader; // reads the history, then goes
    bool m_publisherUp = false;
    bool m_subscribed = false;
    bool m_upTold = false; // the up of this connection has been said
    // With a history: the publish script's id once Redis has it; whether the history has been
    // read, the messages that came before, and the id of the last run delivered.
    std::string m_scriptSha;
    bool m_synced = false;
    std::chrono::steady_clock::time_point m_readSent;
    std::deque<CHeld> m_heldRuns;
    std::optional<CStreamId> m_lastId; // kept across connections
    // The read's last run while no newer one has come on the channel: the channel may still
    // bring runs the read already gave, published just before it.
    std::optional<CStreamId> m_readLast;
    bool m_stopping = false;
    bool m_everTried = false;
    bool m_downTold = false; // the spell of failures under way has been reported
    // Redis refused a publish: the ones sent before it are still answered, nothing more is sent,
    // and the link is cut once the last answer is in (why it is cut).
    std::optional<std::string> m_refused;
    // The spell began with a refused publish: up again (runs go to the channel) but not said
    // so, nor the pause shortened, until a publish goes through.
    bool m_proving = false;
    std::chrono::milliseconds m_retry = kFirstRetry;
    std::chrono::steady_clock::time_point m_connectStart;
    std::deque<CPending> m_pending; // publishes not acknowledged yet, oldest first
    std::size_t m_pendingBytes = 0; // of the runs in m_pending
    std::uint64_t m_badUntold = 0;  // bad messages dropped since the last warning
    std::optional<std::chrono::steady_clock::time_point> m_lastWarn;
    // Bytes of received runs not yet released by every session: shared with their deleters,
    // which run on the relay's I/O threads.
    std::shared_ptr<std::atomic<std::size_t>> m_held =
        std::make_shared<std::atomic<std::size_t>>(0);
};
