#include "chat/history.h"

#include "chat/frame.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace CChat {

namespace {

std::size_t PayloadAt(const std::vector<char> &buffer, std::size_t at)
{
    return ReadFrameLength(buffer.data() + at);
}

// Frames copied into buffers of at most CHistory::kChunkBytes (a larger frame has one of its
// own), each closed as the next frame would not fit.
class CPacker
{
public:
    template<typename Piece> void Add(const char *frame, std::size_t payload, Piece close)
    {
        const std::size_t size = kFrameHeader + payload;
        if (m_open && m_open->size() + size > CHistory::kChunkBytes)
            Close(close);
        if (!m_open) {
            m_open = boost::make_shared<std::vector<char>>();
            m_open->reserve(std::max(size, CHistory::kChunkBytes));
        }
        m_open->insert(m_open->end(), frame, frame + size);
        ++m_lines;
        m_bytes += payload;
    }

    template<typename Piece> void Close(Piece close)
    {
        if (m_open)
            close(m_open, m_lines, m_bytes);
        m_open.reset();
        m_lines = 0;
        m_bytes = 0;
    }

private:
    CHistory::CBuffer m_open;
    std::size_t m_lines = 0;
    std::size_t m_bytes = 0;
};

} // namespace

CHistory::CHistory(const CHistoryLimits &limits)
    : m_limits(limits)
{
}

CHistory::CHistory(const CHistoryLimits &limits, const std::vector<std::string> &payloads)
    : m_limits(limits)
{
    // The newest that fit, then packed oldest first.
    std::size_t first = payloads.size();
    std::size_t bytes = 0;
    while (first > 0 && payloads.size() - first < limits.m_lines &&
           payloads[first - 1].size() <= limits.m_bytes - bytes) {
        --first;
        bytes += payloads[first].size();
    }
    const auto close = [this](const CBuffer &buffer, std::size_t lines, std::size_t bytes) {
        m_pieces.push_back({buffer, 0, buffer->size(), lines, bytes});
        m_buffers.push_back(buffer);
        m_lines += lines;
        m_bytes += bytes;
    };
    CPacker packer;
    std::vector<char> frame;
    for (std::size_t i = first; i < payloads.size(); ++i) {
        frame.clear();
        AppendFrame(frame, payloads[i].data(), payloads[i].size());
        packer.Add(frame.data(), payloads[i].size(), close);
    }
    packer.Close(close);
}

void CHistory::Append(const CBuffer &run, const CRunIndex *index)
{
    if (!index) {
        m_walked.Clear();
        for (std::size_t at = 0; at + kFrameHeader <= run->size();) {
            const std::size_t payload = PayloadAt(*run, at);
            m_walked.Add(at, payload);
            at += kFrameHeader + payload;
        }
        index = &m_walked;
    }
    if (index->Lines() == 0)
        return;
    m_lines += index->Lines();
    m_bytes += index->m_bytes;
    m_pieces.push_back({run, 0, run->size(), index->Lines(), index->m_bytes});
    m_packed = false;
    Trim(*index);
}

// The oldest messages go until both bounds hold: whole pieces while the bounds need all of
// them gone, then one frame at a time; in the run just appended, from where the bounds say at
// once (a run of a busy room often holds more messages than the history).
void CHistory::Trim(const CRunIndex &newest)
{
    const auto &offsets = newest.m_offsets;
    while (m_lines > m_limits.m_lines || m_bytes > m_limits.m_bytes) {
        CPiece &front = m_pieces.front();
        if (m_lines - front.m_lines >= m_limits.m_lines ||
            m_bytes - front.m_bytes > m_limits.m_bytes) {
            m_lines -= front.m_lines;
            m_bytes -= front.m_bytes;
            m_pieces.pop_front();
            continue;
        }
        if (m_pieces.size() == 1) {
            // The run Append has just found the frames of, untrimmed: the payload bytes of its
            // first n frames are where frame n begins less n headers.
            const auto before = [&](std::size_t n) {
                return (n < offsets.size() ? offsets[n] : front.m_end) - n * kFrameHeader;
            };
            std::size_t drop = m_lines > m_limits.m_lines ? m_lines - m_limits.m_lines : 0;
            while (drop < front.m_lines && m_bytes - before(drop) > m_limits.m_bytes)
                ++drop;
            const std::size_t bytes = before(drop);
            m_lines -= drop;
            m_bytes -= bytes;
            if (drop == front.m_lines) {
                m_pieces.pop_front();
                continue;
            }
            front.m_begin = offsets[drop];
            front.m_lines -= drop;
            front.m_bytes -= bytes;
            continue;
        }
        const std::size_t payload = PayloadAt(*front.m_buffer, front.m_begin);
        front.m_begin += kFrameHeader + payload;
        --front.m_lines;
        front.m_bytes -= payload;
        --m_lines;
        m_bytes -= payload;
        if (front.m_lines == 0)
            m_pieces.pop_front();
    }
}

const std::vector<CHistory::CBuffer> &CHistory::Buffers()
{
    if (!m_packed)
        Pack();
    return m_buffers;
}

// Large whole runs are shared as they are; everything else (small runs, and what trimming left
// of a run) is copied into chunks, so that a joiner queues a few large buffers however the room
// sent its messages. What was packed once and is still whole is kept, and a chunk left smaller
// than half a chunk is packed again with what came after it: what one call copies stays small.
void CHistory::Pack()
{
    std::deque<CPiece> packed;
    const auto close = [&packed](const CBuffer &buffer, std::size_t lines, std::size_t bytes) {
        packed.push_back({buffer, 0, buffer->size(), lines, bytes});
    };
    CPacker packer;
    for (const CPiece &piece : m_pieces) {
        if (piece.Whole() && piece.m_buffer->size() >= kChunkBytes / 2) {
            packer.Close(close);
            packed.push_back(piece);
            continue;
        }
        const std::vector<char> &buffer = *piece.m_buffer;
        for (std::size_t at = piece.m_begin; at < piece.m_end;) {
            const std::size_t payload = PayloadAt(buffer, at);
            packer.Add(buffer.data() + at, payload, close);
            at += kFrameHeader + payload;
        }
    }
    packer.Close(close);
    m_pieces = std::move(packed);
    m_buffers.clear();
    for (const CPiece &piece : m_pieces)
        m_buffers.push_back(piece.m_buffer);
    m_packed = true;
}

} // namespace CChat
