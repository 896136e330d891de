#pragma once

// What one connection has yet to send, and the gathered writes that send it.

#include <boost/asio/buffer.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <deque>
#include <vector>

namespace CChat {

/// Buffers (a frame, or a run of frames back to back) leave whole and in the order they were
/// pushed. Each write takes the buffers at the front together: Gather hands out one write's
/// worth, and Consume after the send says how much of it the kernel took; the buffers pushed
/// meanwhile wait for the next write. Buffers are shared, never changed; the queue releases each
/// one once it has been sent. Used by one thread at a time.
class CWriteQueue
{
public:
    /// Any thread: an empty queue that takes at most maxQueue bytes.
    explicit CWriteQueue(std::size_t maxQueue);

    /// Queues buffer behind the others; false, and nothing is queued, when the bytes queued (the
    /// write under way included) would pass the bound.
    bool Push(boost::shared_ptr<std::vector<char>> buffer);
    /// The same for a buffer whose first sent bytes have already gone another way (from a
    /// CRunPipe); only while Empty, since those bytes were the next on the wire. The bound counts
    /// the whole buffer.
    bool Push(boost::shared_ptr<std::vector<char>> buffer, std::size_t sent);
    /// Nothing queued, nothing being written.
    bool Empty() const { return m_queue.empty() && m_writing.empty(); }
    /// The bytes the bound counts: those queued and those of the write under way.
    std::size_t Bytes() const { return m_queuedBytes; }

    /// The write under way: what the kernel has not taken yet of its buffers. Without one, starts
    /// the next with the buffers at the front, at most 64 of them (one sendmsg's worth), and no
    /// more once they hold 1 MiB; empty when nothing is queued. Valid until the next call.
    const std::vector<boost::asio::const_buffer> &Gather();
    /// The kernel has taken the first written bytes of what Gather returned; true once the write
    /// under way has gone whole, and its buffers are released.
    bool Consume(std::size_t written);
    /// Drops every buffer, the write under way included.
    void Clear();

private:
    const std::size_t m_maxQueue;
    std::deque<boost::shared_ptr<std::vector<char>>> m_queue;
    // Bytes of the front of m_queue already sent from a run pipe.
    std::size_t m_frontSent = 0;
    // The buffers of the write under way, held until they have gone, and their bytes not taken
    // yet.
    std::vector<boost::shared_ptr<std::vector<char>>> m_writing;
    std::vector<boost::asio::const_buffer> m_gather;
    std::size_t m_writingBytes = 0;
    std::size_t m_queuedBytes = 0;
};

} // namespace CChat
