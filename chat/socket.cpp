#include "chat/socket.h"

#include "chat/runpipe.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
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
// A frame split by a read is completed in the inbox up to this payload length, so that the
// read that completes it also takes the frames behind it; the rest of a longer payload is read
// straight into the payload buffer.
constexpr std::size_t kSmallFrame = 64 * 1024;
// One write hands the kernel at most this many queued buffers (one sendmsg's worth), and stops
// adding buffers once it holds this many bytes (a relay run is up to 1 MiB).
constexpr std::size_t kMaxGather = 64;
constexpr std::size_t kGatherBytes = 1024 * 1024;
// One turn of the I/O thread delivers at most this many frames of one connection, and no more
// once it has taken this long (looked at every kFramesPerLook frames); the rest of what was
// read waits for a posted turn of its own, so that a read full of tiny frames (up to 65,536
// empty ones) never keeps the other connections waiting for long, however much the owner does
// with each frame.
constexpr std::size_t kFramesPerTurn = 4096;
constexpr std::chrono::microseconds kTurnTime{2000};
constexpr std::size_t kFramesPerLook = 64;

std::uint32_t ReadLength(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

template<class Buffer> void Trim(Buffer &buffer)
{
    if (buffer.capacity() > kKeepBuffer)
        Buffer().swap(buffer);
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
    m_readWaiting = true;
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code &error) {
                            self->OnReadable(error);
                        });
}

void CSocket::OnReadable(boost::system::error_code error)
{
    m_readWaiting = false;
    // Whatever ends because the socket was closed (a wait that completed just before,
    // a descriptor already gone) counts as aborted.
    if (!m_socket.is_open())
        error = boost::asio::error::operation_aborted;
    if (error)
        return Fail(error);
    if (m_readPaused)
        return; // ResumeRead reads on

    // Grow the target by what has actually arrived, never by what a header announces.
    const std::size_t ready = m_socket.available(error);
    if (error)
        return Fail(error);
    if (m_inBody)
        ReadSome(m_body,
                 std::min(std::clamp(ready, kMinRead, kMaxBodyRead), m_bodyLength - m_body.size()),
                 error);
    else
        ReadSome(m_inbox, std::clamp(ready, kMinRead, kMaxInboxRead), error);

    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
        return WaitRead();
    if (error)
        return Fail(error);
    GoOn(DeliverFrames());
}

void CSocket::GoOn(Next next)
{
    if (next == Next::Read)
        WaitRead();
    else if (next == Next::Hold && !m_readPaused)
        PostContinue(); // a turn's worth of frames delivered: the rest in a turn of its own
}

void CSocket::PostContinue()
{
    if (m_continuePosted)
        return;
    m_continuePosted = true;
    boost::asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->OnContinue(); });
}

void CSocket::OnContinue()
{
    m_continuePosted = false;
    if (m_failed || m_readPaused || m_readWaiting)
        return;
    if (!m_socket.is_open())
        return Fail(boost::asio::error::operation_aborted);
    GoOn(DeliverFrames());
}

void CSocket::PauseRead()
{
    m_readPaused = true;
}

void CSocket::ResumeRead()
{
    if (!m_readPaused)
        return;
    m_readPaused = false;
    // Posted, never inline: the caller may be inside a delivery of this very connection.
    if (!m_failed && !m_readWaiting)
        PostContinue();
}

// Appends up to want bytes from the socket to target.
template<class Buffer>
void CSocket::ReadSome(Buffer &target, std::size_t want, boost::system::error_code &error)
{
    const std::size_t used = target.size();
    target.resize(used + want);
    const std::size_t got =
        m_socket.read_some(boost::asio::buffer(target.data() + used, want), error);
    target.resize(used + got);
}

// Hands the complete frames read to OnReceive, until a pause or the end of a turn holds the rest
// back in the inbox.
CSocket::Next CSocket::DeliverFrames()
{
    if (m_inBody) {
        if (m_body.size() < m_bodyLength)
            return Next::Read;
        m_inBody = false;
        if (!Deliver())
            return Next::Failed;
        return m_readPaused ? Next::Hold : Next::Read;
    }

    std::size_t pos = 0;
    std::size_t delivered = 0;
    Next next = Next::Read;
    const auto turnEnd = std::chrono::steady_clock::now() + kTurnTime;
    while (m_inbox.size() - pos >= kHeaderSize) {
        if (m_readPaused || delivered == kFramesPerTurn ||
            (delivered % kFramesPerLook == 0 && delivered > 0 &&
             std::chrono::steady_clock::now() >= turnEnd)) {
            next = Next::Hold;
            break;
        }
        const std::uint32_t length = ReadLength(m_inbox.data() + pos);
        if (length > m_limits.m_maxFrame) {
            Fail(boost::asio::error::message_size);
            return Next::Failed;
        }
        const std::size_t start = pos + kHeaderSize;
        if (m_inbox.size() - start < length) {
            if (length <= kSmallFrame)
                break; // completed in the inbox by the next read, with what follows it
            // The rest of a large payload is read straight into the payload buffer.
            m_body.assign(m_inbox.begin() + std::ptrdiff_t(start), m_inbox.end());
            m_bodyLength = length;
            m_inBody = true;
            m_inbox.clear();
            Trim(m_inbox);
            return Next::Read;
        }
        m_body.assign(m_inbox.begin() + std::ptrdiff_t(start),
                      m_inbox.begin() + std::ptrdiff_t(start + length));
        pos = start + length;
        ++delivered;
        if (!Deliver())
            return Next::Failed;
    }
    const std::size_t rest = m_inbox.size() - pos;
    if (rest == 0) {
        m_inbox.clear();
        Trim(m_inbox);
    } else if (m_inbox.capacity() > kKeepBuffer && rest <= m_inbox.capacity() / 4) {
        // A partial frame left after a large read keeps a buffer of its own size only.
        decltype(m_inbox)(m_inbox.end() - std::ptrdiff_t(rest), m_inbox.end()).swap(m_inbox);
    } else {
        m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(pos));
    }
    return next;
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

void CSocket::Write(boost::shared_ptr<std::vector<char>> frame, CRunPipe &run)
{
    if (m_failed || !m_socket.is_open() || !m_writing.empty() || !m_writeQueue.empty() ||
        frame->size() > m_limits.m_maxQueue)
        return Write(std::move(frame));
    boost::system::error_code error;
    const std::size_t sent = run.Send(m_socket.native_handle(), error);
    if (error) {
        // The write under way has failed: reported from a handler, as in WriteFront.
        m_queuedBytes += frame->size();
        m_writingBytes = frame->size();
        m_writing.push_back(std::move(frame));
        boost::asio::post(m_socket.get_executor(),
                          [self = shared_from_this(), error] { self->OnWritable(error); });
        return;
    }
    if (sent == frame->size())
        return;
    // The socket's buffer filled up: the rest goes from the frame itself.
    m_frontSent = sent;
    Write(std::move(frame));
}

// Hands the kernel the frames at the front of the queue, gathered, for as long as it takes them
// whole; once it takes less, the rest waits for room. Exactly one write is outstanding while
// m_writing holds frames: the wait for room, or the report of a failed write.
//
// Each gathered write is one sendmsg: a composed async_write would cut it into 64 KiB calls.
void CSocket::WriteFront()
{
    // Written by hand like the reads: the socket never blocks (StartRead has set this already).
    if (!m_socket.non_blocking()) {
        boost::system::error_code ignored;
        m_socket.non_blocking(true, ignored);
    }
    for (;;) {
        if (m_writing.empty() && !Gather())
            return;
        boost::system::error_code error;
        const std::size_t written = m_socket.write_some(m_gather, error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
            break;
        if (error) {
            // Reported from a handler, as from a write that completed later: Write never calls
            // back into its caller.
            boost::asio::post(m_socket.get_executor(),
                              [self = shared_from_this(), error] { self->OnWritable(error); });
            return;
        }
        if (!Consume(written))
            break; // the kernel's buffer is full
        m_queuedBytes -= m_writingBytes;
        m_writing.clear();
    }
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                        [self = shared_from_this()](const boost::system::error_code &error) {
                            self->OnWritable(error);
                        });
}

// Moves frames from the queue into m_writing, at most one sendmsg's worth; false if none is queued.
bool CSocket::Gather()
{
    m_gather.clear();
    m_writingBytes = 0;
    while (!m_writeQueue.empty() && m_writing.size() < kMaxGather &&
           m_writingBytes < kGatherBytes) {
        m_writingBytes += m_writeQueue.front()->size();
        m_gather.emplace_back(boost::asio::buffer(*m_writeQueue.front()) + m_frontSent);
        m_frontSent = 0;
        m_writing.push_back(std::move(m_writeQueue.front()));
        m_writeQueue.pop_front();
    }
    return !m_writing.empty();
}

// Drops the bytes written from the front of m_gather; true once nothing of it is left.
bool CSocket::Consume(std::size_t written)
{
    auto done = m_gather.begin();
    while (done != m_gather.end() && written >= done->size()) {
        written -= done->size();
        ++done;
    }
    if (done != m_gather.end())
        *done += written;
    m_gather.erase(m_gather.begin(), done);
    return m_gather.empty();
}

void CSocket::OnWritable(boost::system::error_code error)
{
    // A socket closed meanwhile (by the read side's failure or by the owner) counts as aborted.
    if (!m_socket.is_open())
        error = boost::asio::error::operation_aborted;
    if (error || m_failed) {
        m_writing.clear();
        m_gather.clear();
        if (error)
            Fail(error);
        return;
    }
    WriteFront();
}

// The one error exit of both directions: report, then close. Nothing is restarted.
void CSocket::Fail(const boost::system::error_code &error, bool reset)
{
    m_failed = true;
    m_writeQueue.clear();
    m_frontSent = 0;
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
