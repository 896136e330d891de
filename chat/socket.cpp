#include "chat/socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace CChat {

namespace {

constexpr std::size_t kHeaderSize = 4;
// Reads ask for what the kernel holds, within these bounds: an idle connection
// holds no read buffer, and one read never monopolises the I/O thread.
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxInboxRead = 256 * 1024;
constexpr std::size_t kMaxBodyRead = 1024 * 1024;
// A buffer grown past this for one large frame is freed once it has been used.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// One write hands the kernel at most this many queued frames (one sendmsg's worth of buffers),
// and stops adding frames once it holds this many bytes.
constexpr std::size_t kMaxGather = 64;
constexpr std::size_t kGatherBytes = 256 * 1024;

std::uint32_t ReadLength(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

void Trim(std::vector<char> &buffer)
{
    if (buffer.capacity() > kKeepBuffer)
        std::vector<char>().swap(buffer);
}

} // namespace

boost::shared_ptr<std::vector<char>> MakeFrame(const char *data, std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("frame payload longer than 4 GiB - 1");
    auto frame = boost::make_shared<std::vector<char>>(kHeaderSize + size);
    char *out = frame->data();
    for (std::size_t i = 0; i < kHeaderSize; ++i)
        out[i] = char((size >> (8 * i)) & 0xff);
    std::copy_n(data, size, out + kHeaderSize);
    return frame;
}

CSocket::CSocket(boost::asio::io_context &ioContext, const CLimits &limits)
    : m_limits(limits)
    , m_socket(ioContext)
{
}

CSocket::~CSocket() = default;

void CSocket::StartRead()
{
    // Reads are done by hand once the socket is readable, so the socket itself never blocks.
    m_socket.non_blocking(true);
    // Frames are small and written whole: waiting to fill a segment only adds latency.
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    WaitRead();
}

void CSocket::WaitRead()
{
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code &error) {
                            self->OnReadable(error);
                        });
}

void CSocket::OnReadable(boost::system::error_code error)
{
    // Whatever ends because the socket was closed (a wait that completed just before,
    // a descriptor already gone) counts as aborted.
    if (!m_socket.is_open())
        error = boost::asio::error::operation_aborted;
    if (error)
        return Fail(error);

    // Grow the target by what has actually arrived, never by what a header announces.
    const std::size_t ready = m_socket.available(error);
    if (error)
        return Fail(error);
    std::vector<char> &target = m_inBody ? m_body : m_inbox;
    std::size_t want = std::clamp(ready, kMinRead, m_inBody ? kMaxBodyRead : kMaxInboxRead);
    if (m_inBody)
        want = std::min(want, m_bodyLength - m_body.size());
    const std::size_t used = target.size();
    target.resize(used + want);
    const std::size_t got =
        m_socket.read_some(boost::asio::buffer(target.data() + used, want), error);
    target.resize(used + got);

    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
        return WaitRead();
    if (error)
        return Fail(error);
    if (DeliverFrames())
        WaitRead();
}

// Hands every complete frame to OnReceive; false once the connection has failed.
bool CSocket::DeliverFrames()
{
    if (m_inBody) {
        if (m_body.size() < m_bodyLength)
            return true;
        m_inBody = false;
        return Deliver();
    }

    std::size_t pos = 0;
    while (m_inbox.size() - pos >= kHeaderSize) {
        const std::uint32_t length = ReadLength(m_inbox.data() + pos);
        if (length > m_limits.m_maxFrame) {
            Fail(boost::asio::error::message_size);
            return false;
        }
        const std::size_t start = pos + kHeaderSize;
        if (m_inbox.size() - start < length) {
            // The rest of this payload is read straight into the payload buffer.
            m_body.assign(m_inbox.begin() + std::ptrdiff_t(start), m_inbox.end());
            m_bodyLength = length;
            m_inBody = true;
            m_inbox.clear();
            Trim(m_inbox);
            return true;
        }
        m_body.assign(m_inbox.begin() + std::ptrdiff_t(start),
                      m_inbox.begin() + std::ptrdiff_t(start + length));
        pos = start + length;
        if (!Deliver())
            return false;
    }
    m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(pos));
    if (m_inbox.empty())
        Trim(m_inbox);
    return true;
}

bool CSocket::Deliver()
{
    OnReceive(m_body);
    Trim(m_body);
    if (m_failed)
        return false;
    if (!m_socket.is_open()) {
        // The callback closed the socket; no read is outstanding to report it.
        Fail(boost::asio::error::operation_aborted);
        return false;
    }
    return true;
}

void CSocket::Write(boost::shared_ptr<std::vector<char>> frame)
{
    if (m_failed || !m_socket.is_open())
        return;
    if (frame->size() > m_limits.m_maxQueue - m_queuedBytes)
        return Fail(boost::asio::error::no_buffer_space, true);
    m_queuedBytes += frame->size();
    m_writeQueue.push_back(std::move(frame));
    if (m_writing.empty())
        WriteFront();
}

// One gathered write of the frames at the front of the queue; frames that are queued while it
// is outstanding go out with the next one. Exactly one write is outstanding while m_writing
// holds frames.
void CSocket::WriteFront()
{
    std::size_t bytes = 0;
    m_gather.clear();
    while (!m_writeQueue.empty() && m_writing.size() < kMaxGather && bytes < kGatherBytes) {
        bytes += m_writeQueue.front()->size();
        m_gather.emplace_back(boost::asio::buffer(*m_writeQueue.front()));
        m_writing.push_back(std::move(m_writeQueue.front()));
        m_writeQueue.pop_front();
    }
    // m_writing holds the frames until the handler runs, even after a failure has released the
    // queue; the handler holds the object.
    boost::asio::async_write(m_socket, m_gather,
                             [self = shared_from_this()](const boost::system::error_code &error,
                                                         std::size_t) {
                                 self->OnWriteComplete(error);
                             });
}

void CSocket::OnWriteComplete(const boost::system::error_code &error)
{
    std::size_t written = 0;
    for (const auto &frame : m_writing)
        written += frame->size();
    m_writing.clear();
    if (error)
        return Fail(m_socket.is_open() ? error : boost::asio::error::operation_aborted);
    if (m_failed)
        return; // the connection failed meanwhile and released its queue
    m_queuedBytes -= written;
    if (m_writeQueue.empty())
        return;
    if (m_socket.is_open()) {
        WriteFront();
    } else {
        // The owner closed the socket; the read side reports it.
        m_writeQueue.clear();
        m_queuedBytes = 0;
    }
}

// The one error exit of both directions: report, then close. Nothing is restarted.
void CSocket::Fail(const boost::system::error_code &error, bool reset)
{
    m_failed = true;
    m_writeQueue.clear();
    m_queuedBytes = 0;
    // The payload buffer is left alone: OnReceive may be running on it.
    m_inbox.clear();
    Trim(m_inbox);
    OnError(error);
    if (reset) {
        // Linger off: the close resets the connection instead of trickling queued bytes out.
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    m_socket.close();
}

} // namespace CChat
