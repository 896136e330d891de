#pragma once

// The room's recent past as one I/O thread sent it, for the sessions that join there: the
// newest frames of the runs its fan-out wrote, within two bounds, held in shared buffers that
// every joiner queues as they are.

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace CChat {

/// How much of the room's past a new session receives first.
struct CHistoryLimits
{
    /// The most messages kept; 0 keeps none (no history).
    std::size_t m_lines = 0;
    /// The most payload bytes kept, whichever bound is reached first.
    std::size_t m_bytes = 16 * 1024 * 1024;
};

/// Where each frame of a run begins, and the payload bytes of them all: what the code that
/// gathers a run knows as it adds each frame, so that those who keep it need not walk it again
/// once it has left the cache.
struct CRunIndex
{
    std::vector<std::uint32_t> m_offsets;
    std::size_t m_bytes = 0;

    std::size_t Lines() const { return m_offsets.size(); }
    void Add(std::size_t offset, std::size_t payload)
    {
        m_offsets.push_back(static_cast<std::uint32_t>(offset));
        m_bytes += payload;
    }
    void Clear()
    {
        m_offsets.clear();
        m_bytes = 0;
    }
};

/// The longest stretch of the newest messages within both bounds: never a gap, so a message
/// larger than the byte bound on its own empties the history. Used by one thread at a time.
class CHistory
{
public:
    using CBuffer = boost::shared_ptr<std::vector<char>>;

    /// Small frames are packed together into buffers of at most this many bytes for joiners;
    /// a whole run of at least half of it is shared as it is.
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    /// Any thread: an empty history within limits.
    explicit CHistory(const CHistoryLimits &limits);
    /// Any thread: the newest of payloads (oldest first) that fit within limits.
    CHistory(const CHistoryLimits &limits, const std::vector<std::string> &payloads);

    /// run, complete frames back to back that nobody changes any more, follows what is held;
    /// the oldest messages go as far as the bounds require. index, if given, is run's (its
    /// offsets below 4 GiB); otherwise run is walked.
    void Append(const CBuffer &run, const CRunIndex *index = nullptr);
    /// The frames held, oldest first, in buffers that are never changed once handed out: the
    /// same ones for every caller until the history changes. Valid until the next call.
    const std::vector<CBuffer> &Buffers();

    /// The messages held, and their payload bytes.
    std::size_t Lines() const { return m_lines; }
    std::size_t Bytes() const { return m_bytes; }

private:
    // Frames [m_begin, m_end) of a shared buffer.
    struct CPiece
    {
        CBuffer m_buffer;
        std::size_t m_begin = 0;
        std::size_t m_end = 0;
        std::size_t m_lines = 0;
        std::size_t m_bytes = 0;

        bool Whole() const { return m_begin == 0 && m_end == m_buffer->size(); }
    };

    void Trim(const CRunIndex &newest);
    void Pack();

    CHistoryLimits m_limits;
    std::deque<CPiece> m_pieces;
    std::size_t m_lines = 0;
    std::size_t m_bytes = 0;
    // The index of a run appended without one.
    CRunIndex m_walked;
    // What Buffers hands out; empty and stale once the pieces change.
    std::vector<CBuffer> m_buffers;
    bool m_packed = true;
};

} // namespace CChat
