#pragma once

// The sends of one fan-out, handed to the kernel together. The fan-out adds each descriptor with
// the bytes it is to send, and ends with Flush: one system call starts every send, none of them
// waits for room, and Flush returns what each socket took. Without a submission ring (an older or
// restricted kernel, or PALAVER_SEND_BATCH=0 in the environment) the batch is not Active and the
// caller sends one by one. A large batch is sent in two lanes at once: this thread makes half of
// the sends, the kernel's worker thread for the ring (at most one per I/O thread) the other half.

#include <cstddef>
#include <memory>
#include <vector>

namespace CChat {

/// One per I/O thread, used by that thread alone.
class CSendBatch
{
public:
    /// Any thread: a batch that sets up its ring at the first Active, on the I/O thread, unless
    /// useRing is false or the environment says PALAVER_SEND_BATCH=0 (read here, once).
    explicit CSendBatch(bool useRing = true);
    CSendBatch(const CSendBatch &) = delete;
    CSendBatch &operator=(const CSendBatch &) = delete;
    /// Owner's thread, with nothing added since the last Flush: releases the ring.
    ~CSendBatch();

    /// I/O thread: whether sends are gathered; false (the kernel refused the ring, or it was not
    /// wanted): the connections send one by one, as without a batch.
    bool Active();
    /// I/O thread, while Active: size bytes from data go on the non-blocking socket descriptor
    /// with the others at the next Flush. data stays valid and unchanged until then.
    void Add(int descriptor, const char *data, std::size_t size);
    /// I/O thread: sends everything added; returns each send's outcome in the order added, as the
    /// kernel reports it (bytes sent, or -errno; -EAGAIN for a send not started), valid until the
    /// next Flush. The batch is empty again. worker false: this thread makes every send.
    const std::vector<int> &Flush(bool worker = true);
    /// I/O thread, while Active: how many of the sends of one submission of that many go to the
    /// kernel's worker when it is wanted; none in a small one, or where the kernel cannot cap its
    /// workers.
    std::size_t WorkerShare(std::size_t sends) const;

private:
    struct CRing;
    struct CEntry
    {
        int m_descriptor;
        const char *m_data;
        std::size_t m_size;
    };

    void Submit(std::size_t begin, std::size_t end, bool worker);

    bool m_wanted;
    // Whether the kernel took the cap on the ring's workers, so that sends may go to one.
    bool m_worker = false;
    std::unique_ptr<CRing> m_ring;
    std::vector<CEntry> m_entries;
    // As the kernel reports it, one per entry: bytes sent, or -errno.
    std::vector<int> m_results;
};

} // namespace CChat
