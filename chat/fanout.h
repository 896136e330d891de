#pragma once

// The server's fan-out engine, one per I/O thread: the runs delivered to that thread's sessions
// (its inbox), the rule that holds a drain back after a long one, the joining of runs that wait
// together into one buffer, and the two ways a buffer reaches many sockets at once (CRunPipe for
// large ones, CSendBatch below that). The sessions themselves belong to the server; the engine
// writes to them and changes nothing of the set.

#include "chat/frame.h"
#include "chat/history.h"
#include "chat/runpipe.h"
#include "chat/sendbatch.h"
#include "chat/socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace CChat {

class CFanout
{
public:
    using CRun = boost::shared_ptr<std::vector<char>>;
    /// The sessions of one I/O thread by their number, in the order of their accepts.
    using CReceivers = std::map<std::uint64_t, boost::shared_ptr<CSocket>>;

    /// Frames broadcast on an I/O thread, and runs delivered together, are gathered into runs
    /// of at most this many bytes; a larger frame is a run of its own.
    static constexpr std::size_t kRunBytes = 1024 * 1024;
    /// Buffers from this size on are copied into the kernel once for all sessions (CRunPipe);
    /// below it, two system calls per session cost more than the copy they save.
    static constexpr std::size_t kSpliceBytes = 16 * 1024;

    /// When a drain may begin. A drain writes once to every session of the thread, and that
    /// write (a segment, and the wake-up of the receiver) costs about the same whether it
    /// carries one run or twenty, as long as it is small. So after a drain that took D of
    /// processor time the next begins no sooner than kPeriod * D after that one began (by at
    /// most kAtMost): the thread spends at most about a third of its time fanning out, and the
    /// runs that come in meanwhile go out together. Drains shorter than kFrom are never held,
    /// so small rooms and quiet ones keep their latency; nor are drains that wrote kSpliceBytes
    /// or more to each session, whose cost is their bytes, so a stream of large frames keeps
    /// its throughput. Nor is anything held while the drains of the last while have taken less
    /// than a quarter of the time between their beginnings (averaged over about eight, the
    /// first drain counting as busy): a thread that fans out that little saves nothing by
    /// waiting, and its frames would only wait longer. The clock is the caller's.
    class CHold
    {
    public:
        static constexpr int kPeriod = 3;
        static constexpr std::chrono::microseconds kFrom{200};
        static constexpr std::chrono::milliseconds kAtMost{10};

        /// Whether a drain that took took of processor time and wrote bytes to each session is
        /// one whose successor the rule holds back: long, and not of large runs.
        static bool Long(std::chrono::nanoseconds took, std::size_t bytes)
        {
            return took >= kFrom && bytes < kSpliceBytes;
        }

        /// The last drain began at began, took took of processor time and wrote bytes to each
        /// session.
        void Drained(std::chrono::steady_clock::time_point began,
                     std::chrono::nanoseconds took,
                     std::size_t bytes);
        /// When a drain asked for at now may begin; nothing when it may begin at once.
        std::optional<std::chrono::steady_clock::time_point>
        HeldUntil(std::chrono::steady_clock::time_point now) const;

    private:
        std::chrono::steady_clock::time_point m_began;
        std::chrono::nanoseconds m_took{};
        std::size_t m_bytes = 0;
        // The averages of the drains' lengths and of the time from one's beginning to the
        // next's; none yet while m_drained is false.
        bool m_drained = false;
        std::chrono::nanoseconds m_averageTook{};
        std::chrono::nanoseconds m_averageGap{};
    };

    /// Whether the thread's fan-outs keep it busy: from one's beginning to the next's, how long
    /// they took against the time between, averaged over about the last eight, the first fan-out
    /// counting as idle. A thread busy three quarters of the time or more has frames waiting
    /// when a fan-out ends, and they go out together in the next (one segment, one wake-up of
    /// each receiver for all of them); a second lane of sends (CSendBatch) would make each
    /// fan-out shorter but carry fewer frames, and cost more processor time for the same frames.
    /// An idle thread's fan-outs go faster in two lanes and its frames wait less. Only runs
    /// written at once (Write) take the second lane: the drains of an inbox come from several
    /// threads that fan out side by side already, and the hold rule gathers their runs, which
    /// shorter drains would defeat. The clock is the caller's.
    class CDuty
    {
    public:
        /// A fan-out began at began and took took.
        void FannedOut(std::chrono::steady_clock::time_point began, std::chrono::nanoseconds took);
        /// Whether the fan-outs of the last while took three quarters of the time or more.
        bool Busy() const { return m_fannedOut && m_averageTook * 4 >= m_averageGap * 3; }

    private:
        bool m_fannedOut = false;
        std::chrono::steady_clock::time_point m_began;
        std::chrono::nanoseconds m_averageTook{};
        std::chrono::nanoseconds m_averageGap{};
    };

    /// Any thread: the engine of the I/O thread that runs ioContext, writing to receivers (that
    /// thread's session set, which outlives it). inboxLock guards the inbox; the server holds it
    /// around Push so that every thread's inbox gets the runs in one order. useRing false: no
    /// submission ring even where the kernel has one.
    CFanout(boost::asio::io_context &ioContext,
            const CReceivers &receivers,
            std::mutex &inboxLock,
            bool useRing = true);
    CFanout(const CFanout &) = delete;
    CFanout &operator=(const CFanout &) = delete;

    /// Any thread: handler runs on ioContext's thread after the reactor has looked once more for
    /// the sockets that are ready, and after the handlers that look queues; handlers posted this
    /// way keep their order.
    template<class Handler>
    static void PostAfterPoll(boost::asio::io_context &ioContext, Handler handler)
    {
        boost::asio::post(ioContext, [&ioContext, handler = std::move(handler)]() mutable {
            boost::asio::post(ioContext, std::move(handler));
        });
    }

    /// I/O thread, before it runs: a splice into a socket whose peer has gone raises SIGPIPE in
    /// the sending thread; blocked, the failure comes back as an error code.
    static void PrepareThread();

    /// I/O thread: frames broadcast there join the run being gathered, up to kRunBytes. Returns
    /// the new run when the frame starts one (its owner then hands it on, after Seal, from a
    /// posted handler, so that the frames broadcast meanwhile join it); nothing when it joined.
    CRun Gather(const char *data, std::size_t size);
    /// I/O thread: no frame joins run any more.
    void Seal(const CRun &run);
    /// I/O thread, while history is kept: the index of run, one of the last runs gathered here
    /// and not yet written here; otherwise nothing.
    const CRunIndex *IndexOf(const CRun &run) const;
    /// I/O thread: handOn (which passes a run on) runs from a posted handler, in the order of the
    /// calls. After a long fan-out (CHold::Long) frames have come in while it was written, and a
    /// handler posted once would pass the run on before their reads, which a reactor with work
    /// queued only collects behind that handler: they would wait for the fan-out after it. So
    /// then, and while such a handler waits, handOn runs after the reactor has looked again
    /// (PostAfterPoll); after short fan-outs and large runs it runs as soon as it can.
    template<class Handler> void HandOn(Handler handOn)
    {
        if (!m_wasLong && m_afterPoll == 0)
            return boost::asio::post(m_ioContext, std::move(handOn));
        ++m_afterPoll;
        PostAfterPoll(m_ioContext, [this, handOn = std::move(handOn)]() mutable {
            --m_afterPoll;
            handOn();
        });
    }

    /// Any thread, under inboxLock: queues run for the receivers; the first run of an empty
    /// inbox posts its drain.
    void Push(CRun run);
    /// I/O thread: writes run to every receiver now, after the runs a held drain still keeps.
    void Write(const CRun &run);

    /// Before the I/O thread runs: everything written from now on is also kept in history,
    /// which begins as start, for the receivers that join later.
    void KeepHistory(const CHistory &start);
    /// Any thread, under inboxLock, with history kept: from this point of the inbox on, the
    /// history is history (followed by the runs pushed after it).
    void PushHistory(std::shared_ptr<const CHistory> history);
    /// I/O thread, before socket becomes a receiver: writes it the history, the frames written
    /// to the receivers until now (within its bounds); every run written from here on follows.
    void Admit(CSocket &socket);
    /// I/O thread: a held drain is dropped (its runs stay in the inbox).
    void Close();
    /// Before the thread runs: every run is Written to every receiver, never sent past them
    /// (their sockets encrypt what they send).
    void WriteOnly() { m_writeOnly = true; }

private:
    void DrainInbox();
    void Drain();
    void FinishIndex();
    void Send(const CRun &run, bool lanes);
    void SendBatched(const CRun &run, bool lanes);

    boost::asio::io_context &m_ioContext;
    const CReceivers &m_receivers;
    std::mutex &m_inboxLock;
    // Frames broadcast on this thread whose run has not been sealed yet.
    CRun m_run;
    // While history is kept: the index of m_run, and those of the last runs finished here that
    // have not been written here yet, oldest first (a run that goes elsewhere is dropped from
    // them as newer ones come).
    CRunIndex m_runIndex;
    std::deque<std::pair<boost::weak_ptr<std::vector<char>>, CRunIndex>> m_indexes;
    CRunPipe m_runPipe;
    CSendBatch m_sendBatch;
    // The receivers of the batch being sent, in the order added.
    std::vector<CSocket *> m_batched;
    // Under m_inboxLock: the runs delivered and not yet written here.
    std::vector<CRun> m_inbox;
    // The inbox the drain under way writes, kept for its capacity.
    std::vector<CRun> m_draining;
    CHold m_hold;
    // How busy the batched fan-outs keep the thread: whether a second lane of sends pays.
    CDuty m_duty;
    boost::asio::steady_timer m_holdTimer;
    bool m_holding = false;
    // Whether the last fan-out was long, and the handlers of HandOn waiting for the reactor.
    bool m_wasLong = false;
    std::size_t m_afterPoll = 0;
    bool m_writeOnly = false;
    // What was written here, while history is kept.
    std::optional<CHistory> m_history;
    // Under m_inboxLock: the histories that replace it at the empty runs of the inbox, in order;
    // set while there are any, so that a write or a join drains them first.
    std::vector<std::shared_ptr<const CHistory>> m_replacements;
    std::vector<std::shared_ptr<const CHistory>> m_replacing;
    std::atomic<bool> m_replacementWaits{false};
};

} // namespace CChat
