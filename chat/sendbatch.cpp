#include "chat/sendbatch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace CChat {

namespace {

// Sends handed to the kernel per system call; a fan-out to more sessions takes several.
constexpr unsigned kRingEntries = 256;

// Asked for first: the ring is used by the thread that made it alone, and completions are
// posted when that thread asks for them instead of interrupting it. Older kernels refuse them.
constexpr unsigned kRingFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;

// From this many sends in one submission on, a share of them is made by the kernel's worker
// thread for the ring (IOSQE_ASYNC) while this thread makes the rest. On loopback a send also
// runs the receiver's side of TCP and wakes the receiving thread, most of what a send costs, so
// one fan-out to a room is two lanes of sends side by side instead of one after the other.
// Smaller batches are sent inline: waking the worker costs about what a few sends do.
constexpr std::size_t kWorkerFrom = 16;
// The most worker threads the kernel may start for this thread's rings. Without a cap it may
// start more (another whenever the one running has to wait); each more of them costs a wake-up
// per fan-out, and two or three showed no gain over one.
constexpr unsigned kMaxWorkers = 1;

// Calls that neither submit nor complete anything before a fan-out gives the ring up.
constexpr int kMaxIdleCalls = 1000;
// When it does, how long it waits for the worker's sends still under way: at most kWorkerWaits
// waits of kWorkerWait nanoseconds that see nothing complete.
constexpr int kWorkerWaits = 100;
constexpr long long kWorkerWait = 10'000'000;

// The result of a send whose completion has not been seen.
constexpr int kNotReported = INT_MIN;

bool AllowedByEnvironment()
{
    const char *value = std::getenv("PALAVER_SEND_BATCH");
    return !(value && std::strcmp(value, "0") == 0);
}

} // namespace

struct CSendBatch::CRing
{
    io_uring m_ring{};
};

CSendBatch::CSendBatch(bool useRing)
    : m_wanted(useRing && AllowedByEnvironment())
{
}

CSendBatch::~CSendBatch()
{
    if (m_ring)
        io_uring_queue_exit(&m_ring->m_ring);
}

// Made on first use, on the I/O thread: the thread that makes the ring is the one that submits.
bool CSendBatch::Active()
{
    if (m_ring)
        return true;
    if (!m_wanted)
        return false;
    auto ring = std::make_unique<CRing>();
    int result = io_uring_queue_init(kRingEntries, &ring->m_ring, kRingFlags);
    if (result != 0)
        result = io_uring_queue_init(kRingEntries, &ring->m_ring, 0);
    if (result == 0) {
        // Only with the cap in force (kernels from 5.15) do sends go to the worker.
        unsigned workers[2] = {0, kMaxWorkers}; // bound ones unchanged; unbound ones, as sends
        m_worker = io_uring_register_iowq_max_workers(&ring->m_ring, workers) == 0;
        m_ring = std::move(ring);
        return true;
    }
    // Out of descriptors or memory for now: the next fan-out tries again. Any other refusal
    // (ENOSYS, EPERM from kernel.io_uring_disabled or a seccomp filter) stands for this batch.
    if (result != -EMFILE && result != -ENFILE && result != -ENOMEM)
        m_wanted = false;
    return false;
}

std::size_t CSendBatch::WorkerShare(std::size_t sends) const
{
    return m_worker && sends >= kWorkerFrom ? sends / 2 : 0;
}

void CSendBatch::Add(int descriptor, const char *data, std::size_t size)
{
    m_entries.push_back({descriptor, data, size});
}

const std::vector<int> &CSendBatch::Flush(bool worker)
{
    m_results.assign(m_entries.size(), m_ring ? kNotReported : -EAGAIN);
    for (std::size_t begin = 0; begin < m_entries.size() && m_ring; begin += kRingEntries)
        Submit(begin, std::min(m_entries.size(), begin + kRingEntries), worker);
    m_entries.clear(); // keeps the capacity for the next fan-out
    return m_results;
}

// Starts the sends of entries [begin, end) and waits for all of their completions. None waits
// for room (MSG_DONTWAIT: a full socket completes with -EAGAIN at once), so the wait is short.
// In a large batch the first half goes to the worker, queued before this thread starts on the
// second half.
void CSendBatch::Submit(std::size_t begin, std::size_t end, bool worker)
{
    io_uring &ring = m_ring->m_ring;
    const std::size_t toWorker = worker ? WorkerShare(end - begin) : 0;
    unsigned count = 0;
    for (std::size_t i = begin; i < end; ++i, ++count) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        if (!sqe) {
            // Not expected, as every Submit leaves the ring empty. The sends not started go as
            // usual, once there is room.
            for (std::size_t rest = i; rest < end; ++rest)
                m_results[rest] = -EAGAIN;
            break;
        }
        const CEntry &entry = m_entries[i];
        io_uring_prep_send(sqe, entry.m_descriptor, entry.m_data, entry.m_size,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, i);
        if (i - begin < toWorker)
            sqe->flags |= IOSQE_ASYNC;
    }
    unsigned reaped = 0;
    int idle = 0;
    while (reaped < count) {
        const int submitted = io_uring_submit_and_wait(&ring, count - reaped);
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe *cqe = nullptr;
        io_uring_for_each_cqe(&ring, head, cqe)
        {
            const std::size_t i = std::size_t(io_uring_cqe_get_data64(cqe));
            m_results[i] = cqe->res;
            if (cqe->res == -ECANCELED && i - begin < toWorker) {
                // The kernel could not start a worker (a limit on threads, say) and
                // dropped the sends queued for it before they began: they go as usual, once
                // there is room, and every later send stays on this thread.
                m_results[i] = -EAGAIN;
                m_worker = false;
            }
            ++seen;
        }
        io_uring_cq_advance(&ring, seen);
        reaped += seen;
        if (seen > 0 || submitted > 0) {
            idle = 0;
            continue;
        }
        if (submitted == 0 || submitted == -EINTR || submitted == -EAGAIN || submitted == -EBUSY) {
            if (++idle < kMaxIdleCalls)
                continue;
        }
        // The ring no longer works. Sends queued for the worker may still be under way, reading
        // the caller's buffers: being non-blocking, they end soon, and are waited for before the
        // buffers can go (for a while at most, should the ring be past answering).
        for (int timeouts = 0; timeouts < kWorkerWaits;) {
            const auto waiting = [&] {
                for (std::size_t i = begin; i < begin + toWorker; ++i)
                    if (m_results[i] == kNotReported)
                        return true;
                return false;
            };
            if (!waiting())
                break;
            __kernel_timespec wait{0, kWorkerWait};
            io_uring_cqe *cqe = nullptr;
            const int waited = io_uring_wait_cqe_timeout(&ring, &cqe, &wait);
            if (waited == -ETIME || waited == -EINTR) {
                ++timeouts;
                continue;
            }
            if (waited < 0)
                break;
            m_results[std::size_t(io_uring_cqe_get_data64(cqe))] = cqe->res;
            io_uring_cqe_seen(&ring, cqe);
        }
        // A send not reported may still have gone in part, so its connection fails rather than
        // send the same bytes again; later fan-outs go without.
        for (std::size_t i = begin; i < end; ++i)
            if (m_results[i] == kNotReported)
                m_results[i] = -EIO;
        io_uring_queue_exit(&ring);
        m_ring.reset();
        m_wanted = false;
        for (std::size_t i = end; i < m_entries.size(); ++i)
            m_results[i] = -EAGAIN; // not started: sent as usual, once there is room
        return;
    }
}

} // namespace CChat
