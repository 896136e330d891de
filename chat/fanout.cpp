#include "chat/fanout.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace CChat {

namespace {

// The processor time this thread has used: what a drain cost, whether or not the thread was
// preempted meanwhile.
std::chrono::nanoseconds ThreadTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

void CFanout::CHold::Drained(std::chrono::steady_clock::time_point began,
                             std::chrono::nanoseconds took,
                             std::size_t bytes)
{
    if (!m_drained) {
        m_drained = true;
        m_averageTook = took;
        m_averageGap = took;
    } else {
        m_averageTook += (took - m_averageTook) / 8;
        m_averageGap += (std::chrono::nanoseconds(began - m_began) - m_averageGap) / 8;
    }
    m_began = began;
    m_took = took;
    m_bytes = bytes;
}

std::optional<std::chrono::steady_clock::time_point>
CFanout::CHold::HeldUntil(std::chrono::steady_clock::time_point now) const
{
    if (!Long(m_took, m_bytes) || m_averageTook * 4 < m_averageGap)
        return std::nullopt;
    const auto due =
        m_began + std::min<std::chrono::steady_clock::duration>(m_took * kPeriod, kAtMost);
    if (now >= due)
        return std::nullopt;
    return due;
}

void CFanout::CDuty::FannedOut(std::chrono::steady_clock::time_point began,
                               std::chrono::nanoseconds took)
{
    if (!m_fannedOut) {
        // Idle before it: the gap taken as four times its length.
        m_fannedOut = true;
        m_averageTook = took;
        m_averageGap = took * 4;
    } else {
        m_averageTook += (took - m_averageTook) / 8;
        m_averageGap += (std::chrono::nanoseconds(began - m_began) - m_averageGap) / 8;
    }
    m_began = began;
}

CFanout::CFanout(boost::asio::io_context &ioContext,
                 const CReceivers &receivers,
                 std::mutex &inboxLock,
                 bool useRing)
    : m_ioContext(ioContext)
    , m_receivers(receivers)
    , m_inboxLock(inboxLock)
    , m_sendBatch(useRing)
    , m_holdTimer(ioContext)
{
}

void CFanout::PrepareThread()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Frames broadcast from the callbacks of one read (and of any other handler that runs before
// the run is sealed) travel as one buffer holding them back to back: every session gets the
// same bytes in the same order as from one run per frame, with one write instead of one per
// frame. The run is never changed once sealed.
CFanout::CRun CFanout::Gather(const char *data, std::size_t size)
{
    if (m_run && size <= kRunBytes && m_run->size() + kFrameHeader + size <= kRunBytes) {
        if (m_history)
            m_runIndex.Add(m_run->size(), size);
        AppendFrame(*m_run, data, size);
        return nullptr;
    }
    FinishIndex();
    m_run = MakeFrame(data, size);
    if (m_history)
        m_runIndex.Add(0, size);
    return m_run;
}

void CFanout::Seal(const CRun &run)
{
    if (m_run != run)
        return;
    FinishIndex();
    m_run.reset();
}

// The run being gathered is complete: its index waits for the run's write here.
void CFanout::FinishIndex()
{
    // A few: those of runs whose write here is still to come, and of some that went elsewhere.
    constexpr std::size_t kKept = 8;
    if (!m_history || !m_run)
        return;
    if (m_indexes.size() == kKept)
        m_indexes.pop_front();
    m_indexes.emplace_back(m_run, std::move(m_runIndex));
    m_runIndex.Clear();
}

namespace {

// Whether entry is run's: by their shared owner, which outlives the entry, so that no later run
// can be taken for one that is gone.
bool IsRun(const boost::weak_ptr<std::vector<char>> &entry, const CFanout::CRun &run)
{
    return !entry.owner_before(run) && !run.owner_before(entry);
}

} // namespace

const CRunIndex *CFanout::IndexOf(const CRun &run) const
{
    for (auto at = m_indexes.rbegin(); at != m_indexes.rend(); ++at)
        if (IsRun(at->first, run))
            return &at->second;
    return nullptr;
}

void CFanout::Push(CRun run)
{
    m_inbox.push_back(std::move(run));
    if (m_inbox.size() == 1)
        boost::asio::post(m_ioContext, [this] { DrainInbox(); });
}

void CFanout::Write(const CRun &run)
{
    if (m_holding || m_replacementWaits.load(std::memory_order_acquire))
        Drain();
    // The time it took, preemption included, which at worst costs the next run a look more.
    const auto began = std::chrono::steady_clock::now();
    Send(run, true);
    m_wasLong = CHold::Long(std::chrono::steady_clock::now() - began, run->size());
}

void CFanout::KeepHistory(const CHistory &start)
{
    m_history = start;
}

void CFanout::PushHistory(std::shared_ptr<const CHistory> history)
{
    m_replacements.push_back(std::move(history));
    m_replacementWaits.store(true, std::memory_order_release);
    Push(nullptr);
}

// The joiner's history is what the receivers have been written: the runs still in the inbox,
// held or not, and those gathered here and not yet delivered reach it as they reach them, once
// it is a receiver. A replacement still in the inbox takes its place in that order first.
void CFanout::Admit(CSocket &socket)
{
    if (!m_history)
        return;
    if (m_replacementWaits.load(std::memory_order_acquire))
        Drain();
    // All of it is queued at once, before the joiner has read a byte: more than its queue bound
    // would cut a joiner that reads. It gets the newest of the history that the bound holds, so
    // what it receives is still one unbroken stretch of the room's order.
    const std::vector<CHistory::CBuffer> &buffers = m_history->Buffers();
    std::size_t first = buffers.size();
    for (std::size_t bytes = 0;
         first > 0 && buffers[first - 1]->size() <= socket.QueueBound() - bytes; --first)
        bytes += buffers[first - 1]->size();
    for (std::size_t i = first; i < buffers.size(); ++i)
        socket.Write(buffers[i]);
}

void CFanout::Close()
{
    m_holdTimer.cancel();
}

// Writes the runs the inbox holds, in order, unless the hold rule says to wait.
void CFanout::DrainInbox()
{
    if (m_holding)
        return;
    if (const auto due = m_hold.HeldUntil(std::chrono::steady_clock::now())) {
        m_holding = true;
        m_holdTimer.expires_at(*due);
        m_holdTimer.async_wait([this](const boost::system::error_code &error) {
            m_holding = false;
            if (!error)
                Drain();
        });
        return;
    }
    Drain();
}

// Runs that came in together go out as one buffer, one write per session instead of one per run.
void CFanout::Drain()
{
    const auto began = std::chrono::steady_clock::now();
    const auto worked = ThreadTime();
    {
        std::lock_guard lock(m_inboxLock);
        m_draining.swap(m_inbox);
        if (!m_replacements.empty()) {
            m_replacing.swap(m_replacements);
            m_replacementWaits.store(false, std::memory_order_relaxed);
        }
    }
    const auto &runs = m_draining;
    std::size_t drained = 0;
    std::size_t replaced = 0;
    for (std::size_t first = 0; first < runs.size();) {
        if (!runs[first]) {
            // The history from here on; what was written before is no part of it any more.
            *m_history = *m_replacing[replaced++];
            ++first;
            continue;
        }
        std::size_t end = first + 1;
        std::size_t bytes = runs[first]->size();
        while (end < runs.size() && runs[end] && bytes + runs[end]->size() <= kRunBytes)
            bytes += runs[end++]->size();
        drained += bytes;
        if (end == first + 1) {
            Send(runs[first], false);
        } else {
            auto joined = boost::make_shared<std::vector<char>>();
            joined->reserve(bytes);
            for (std::size_t i = first; i < end; ++i)
                joined->insert(joined->end(), runs[i]->begin(), runs[i]->end());
            Send(joined, false);
        }
        first = end;
    }
    m_draining.clear();
    m_replacing.clear();
    const auto took = ThreadTime() - worked;
    m_hold.Drained(began, took, drained);
    m_wasLong = CHold::Long(took, drained);
}

// Every receiver with nothing queued sends the run straight from the engine: from the pipe when
// it is large, else together with the others in one submission, in two lanes where lanes says so
// and the thread is not busy (CDuty). The others queue it. Nothing here changes the set: a
// connection that fails reports and removes itself from a posted handler.
void CFanout::Send(const CRun &run, bool lanes)
{
    if (m_history) {
        // Runs are written in the order they were finished: the indexes before this run's
        // are of runs that go elsewhere.
        const auto index =
            std::find_if(m_indexes.begin(), m_indexes.end(),
                         [&run](const auto &entry) { return IsRun(entry.first, run); });
        m_history->Append(run, index != m_indexes.end() ? &index->second : nullptr);
        if (index != m_indexes.end())
            m_indexes.erase(m_indexes.begin(), index + 1);
    }
    if (m_writeOnly) {
        for (const auto &[id, socket] : m_receivers)
            socket->Write(run);
        return;
    }
    if (run->size() < kSpliceBytes || m_receivers.size() <= 1 || !m_runPipe.Load(*run))
        return SendBatched(run, lanes);
    for (const auto &[id, socket] : m_receivers) {
        if (!socket->BeginDirect(run->size())) {
            socket->Write(run);
            continue;
        }
        boost::system::error_code error;
        const std::size_t sent = m_runPipe.Send(socket->m_socket.native_handle(), error);
        if (error)
            socket->DirectFailed(error);
        else
            socket->DirectSent(run, sent, false);
    }
    m_runPipe.Unload();
}

void CFanout::SendBatched(const CRun &run, bool lanes)
{
    const bool batching = m_sendBatch.Active();
    for (const auto &[id, socket] : m_receivers) {
        if (batching && socket->BeginDirect(run->size())) {
            m_sendBatch.Add(socket->m_socket.native_handle(), run->data(), run->size());
            m_batched.push_back(socket.get());
        } else {
            socket->Write(run);
        }
    }
    if (m_batched.empty())
        return;
    // The time it took, preemption included: a thread that other work keeps from its fan-outs
    // is no less short of time.
    const auto began = std::chrono::steady_clock::now();
    const std::vector<int> &results = m_sendBatch.Flush(lanes && !m_duty.Busy());
    if (lanes)
        m_duty.FannedOut(began, std::chrono::steady_clock::now() - began);
    for (std::size_t i = 0; i < m_batched.size(); ++i) {
        const int result = results[i];
        if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK)
            m_batched[i]->DirectFailed(
                boost::system::error_code(-result, boost::system::system_category()));
        else
            m_batched[i]->DirectSent(run, std::size_t(std::max(result, 0)), true); // socket full
    }
    m_batched.clear();
}

} // namespace CChat
