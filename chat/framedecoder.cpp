#include "chat/framedecoder.h"

#include "chat/frame.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace CChat {

namespace {

// Reads take what the kernel holds, within these bounds: an idle connection holds no large
// read buffer, and one read never monopolises its thread.
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxInboxRead = 256 * 1024;
constexpr std::size_t kMaxBodyRead = 1024 * 1024;
// A buffer grown past this for one large frame is freed once it has been used.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// A frame split by a read is completed in the inbox up to this payload length, so that the
// read that completes it also takes the frames behind it; the rest of a longer payload is read
// straight into the payload buffer.
constexpr std::size_t kSmallFrame = 64 * 1024;

template<class Buffer> void Trim(Buffer &buffer)
{
    if (buffer.capacity() > kKeepBuffer)
        Buffer().swap(buffer);
}

// Makes room for want more bytes behind the size bytes buffer holds; the capacity at most
// doubles, and never passes limit for less.
template<class Buffer>
boost::asio::mutable_buffer
Grow(Buffer &buffer, std::size_t size, std::size_t want, std::size_t limit)
{
    const std::size_t needed = size + want;
    if (needed > buffer.capacity())
        buffer.reserve(std::max(needed, std::min(limit, 2 * buffer.capacity())));
    buffer.resize(needed);
    return boost::asio::buffer(buffer.data() + size, want);
}

} // namespace

CFrameDecoder::CFrameDecoder(std::size_t maxFrame)
    : m_maxFrame(maxFrame)
{
}

boost::asio::mutable_buffer CFrameDecoder::Prepare(std::size_t ready)
{
    if (m_pos > 0)
        Compact();
    if (m_inBody) {
        m_prepared = m_body.size();
        const std::size_t want =
            std::min(std::clamp(ready, kMinRead, kMaxBodyRead), m_bodyLength - m_prepared);
        return Grow(m_body, m_prepared, want, m_bodyLength);
    }
    m_prepared = m_inbox.size();
    return Grow(m_inbox, m_prepared, std::clamp(ready, kMinRead, kMaxInboxRead),
                std::numeric_limits<std::size_t>::max());
}

void CFrameDecoder::Commit(std::size_t got)
{
    if (m_inBody)
        m_body.resize(m_prepared + got);
    else
        m_inbox.resize(m_prepared + got);
}

const std::vector<char> *CFrameDecoder::Front(boost::system::error_code &error)
{
    error.clear();
    if (m_ready)
        return &m_body;
    if (m_inBody) {
        if (m_body.size() < m_bodyLength)
            return nullptr;
        m_inBody = false;
        m_ready = true;
        return &m_body;
    }
    const std::size_t rest = m_inbox.size() - m_pos;
    if (rest >= kFrameHeader) {
        // The bound is checked before anything is kept for the frame.
        const std::uint32_t length = ReadFrameLength(m_inbox.data() + m_pos);
        if (length > m_maxFrame) {
            error = boost::asio::error::message_size;
            return nullptr;
        }
        const auto payload = m_inbox.begin() + std::ptrdiff_t(m_pos + kFrameHeader);
        if (rest - kFrameHeader >= length) {
            m_body.assign(payload, payload + std::ptrdiff_t(length));
            m_pos += kFrameHeader + length;
            m_ready = true;
            return &m_body;
        }
        if (length > kSmallFrame) {
            m_body.assign(payload, m_inbox.end());
            m_bodyLength = length;
            m_inBody = true;
            m_pos = m_inbox.size();
        }
    }
    Compact();
    return nullptr;
}

void CFrameDecoder::Pop()
{
    m_ready = false;
    Trim(m_body);
}

void CFrameDecoder::Clear()
{
    m_inbox.clear();
    Trim(m_inbox);
    m_pos = 0;
    if (!m_ready) {
        std::vector<char>().swap(m_body);
        m_inBody = false;
    }
}

// Moves the bytes not yet framed to the front of the inbox.
void CFrameDecoder::Compact()
{
    const std::size_t rest = m_inbox.size() - m_pos;
    if (rest == 0) {
        m_inbox.clear();
        Trim(m_inbox);
    } else if (m_inbox.capacity() > kKeepBuffer && rest <= m_inbox.capacity() / 4) {
        // A partial frame left after a large read keeps a buffer of its own size only.
        decltype(m_inbox)(m_inbox.end() - std::ptrdiff_t(rest), m_inbox.end()).swap(m_inbox);
    } else {
        m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(m_pos));
    }
    m_pos = 0;
}

} // namespace CChat
