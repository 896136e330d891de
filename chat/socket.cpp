#include "chat/socket.h"

#include "chat/tls.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace CChat {

namespace {

// One turn of the I/O thread delivers at most this many frames of one connection, and no more
// once it has taken this long (looked at every kFramesPerLook frames); the rest of what was
// read waits for a posted turn of its own, so that a read full of tiny frames (up to 65,536
// empty ones) never keeps the other connections waiting for long, however much the owner does
// with each frame.
constexpr std::size_t kFramesPerTurn = 4096;
constexpr std::chrono::microseconds kTurnTime{2000};
constexpr std::size_t kFramesPerLook = 64;

// The most ciphertext one read takes from the kernel, into a buffer of the I/O thread's (the
// engine copies it), so that an idle TLS connection keeps no read buffer of its own.
constexpr std::size_t kCipherRead = 256 * 1024;

bool WouldBlock(const boost::system::error_code &error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

bool TurnIsOver(std::size_t delivered, std::chrono::steady_clock::time_point end)
{
    return delivered == kFramesPerTurn || (delivered % kFramesPerLook == 0 && delivered > 0 &&
                                           std::chrono::steady_clock::now() >= end);
}

} // namespace

CSocket::CSocket(boost::asio::io_context &ioContext, const CLimits &limits)
    : m_limits(limits)
    , m_decoder(limits.m_maxFrame)
    , m_writeQueue(limits.m_maxQueue)
    , m_socket(ioContext)
{
}

CSocket::~CSocket() = default;

void CSocket::UseTls(std::unique_ptr<CTlsEngine> engine)
{
    m_tls = std::move(engine);
}

void CSocket::StartRead()
{
    // Reads are done by hand once the socket is readable, so the socket itself never blocks.
    m_socket.non_blocking(true);
    // Frames are small and written whole: waiting to fill a segment only adds latency.
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    if (m_tls)
        PostContinue(); // the peer's first records may have come with its last handshake message
    else
        WaitRead();
}

// Wait until the peer's bytes have arrived.
void CSocket::WaitRead()
{
    m_readWaiting = true;
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code &error) {
                            self->OnReadable(error);
                        });
}

// Read what has arrived, where the decoder wants it; then deliver the payloads it completes.
void CSocket::OnReadable(boost::system::error_code error)
{
    m_readWaiting = false;
    if (m_failed)
        return; // reported already, with its first cause
    // Whatever ends because the socket was closed (a wait that completed just before,
    // a descriptor already gone) counts as aborted.
    if (!m_socket.is_open())
        error = boost::asio::error::operation_aborted;
    if (error)
        return Fail(error);
    if (m_readPaused)
        return; // ResumeRead reads on

    const std::size_t ready = m_socket.available(error);
    if (error)
        return Fail(error);
    if (m_tls) {
        thread_local std::array<char, kCipherRead> cipher;
        const std::size_t got = m_socket.read_some(
            boost::asio::buffer(cipher.data(), std::clamp<std::size_t>(ready, 512, kCipherRead)),
            error);
        if (WouldBlock(error))
            return WaitRead();
        if (error)
            return Fail(error);
        m_tls->Feed(cipher.data(), got);
        return DecryptMore();
    }
    m_decoder.Commit(m_socket.read_some(m_decoder.Prepare(ready), error));
    if (WouldBlock(error))
        return WaitRead();
    if (error)
        return Fail(error);
    GoOn(DeliverFrames());
}

// Hands the complete payloads to OnReceive, until the decoder needs more bytes, or a pause or the
// end of the turn holds the rest back in it.
CSocket::Next CSocket::DeliverFrames()
{
    const auto turnEnd = std::chrono::steady_clock::now() + kTurnTime;
    for (std::size_t delivered = 0;; ++delivered) {
        boost::system::error_code error;
        const std::vector<char> *payload = m_decoder.Front(error);
        if (!payload && !error)
            return Next::Read;
        if (m_readPaused || TurnIsOver(delivered, turnEnd))
            return Next::Hold; // an overlong header too is reported once reading goes on
        if (error) {
            Fail(error);
            return Next::Failed;
        }
        OnReceive(*payload);
        m_decoder.Pop();
        if (m_failed)
            return Next::Failed;
        if (!m_socket.is_open()) {
            // The callback closed the socket; no read is outstanding to report it.
            Fail(boost::asio::error::operation_aborted);
            return Next::Failed;
        }
    }
}

// Decrypts what the engine holds into the decoder, record by record, and delivers what that
// completes; reads from the kernel again once the engine has nothing left.
void CSocket::DecryptMore()
{
    for (;;) {
        boost::system::error_code error;
        const std::size_t got =
            m_tls->Decrypt(m_decoder.Prepare(std::max<std::size_t>(m_tls->Buffered(), 1)), error);
        if (error) {
            m_decoder.Commit(0);
            return Fail(error); // a record that is not the peer's: cut as a bad frame is
        }
        m_decoder.Commit(got);
        if (got == 0)
            break;
        const Next next = DeliverFrames();
        if (next != Next::Read)
            return GoOn(next);
    }
    FlushTlsOutput(); // what reading made the engine answer (a key update)
    WaitRead();
}

// Ciphertext the engine wrote by itself goes out ahead of anything queued later.
void CSocket::FlushTlsOutput()
{
    auto output = m_tls->TakeOutput();
    if (!output || m_failed || !m_socket.is_open())
        return;
    if (!m_writeQueue.Push(std::move(output)))
        return FailLater(boost::asio::error::no_buffer_space, true);
    if (!m_writing)
        WriteFront();
}

void CSocket::GoOn(Next next)
{
    if (next == Next::Read) {
        if (m_tls)
            DecryptMore();
        else
            WaitRead();
    } else if (next == Next::Hold && !m_readPaused)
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

void CSocket::Write(boost::shared_ptr<std::vector<char>> frame)
{
    if (m_failed || !m_socket.is_open())
        return;
    if (m_tls) {
        // Not encrypted at all when even the plaintext would pass the bound.
        if (m_writeQueue.Bytes() + frame->size() > m_limits.m_maxQueue)
            return FailLater(boost::asio::error::no_buffer_space, true);
        boost::system::error_code error;
        m_tls->Encrypt(frame->data(), frame->size(), error);
        if (error)
            return FailLater(error);
        frame = m_tls->TakeOutput();
        if (!frame)
            return;
    }
    if (!m_writeQueue.Push(std::move(frame)))
        return FailLater(boost::asio::error::no_buffer_space, true);
    if (!m_writing)
        WriteFront();
}

bool CSocket::BeginDirect(std::size_t size)
{
    if (m_tls || m_failed || !m_socket.is_open() || m_writing || size > m_limits.m_maxQueue)
        return false;
    m_writing = true;
    return true;
}

void CSocket::DirectSent(boost::shared_ptr<std::vector<char>> frame, std::size_t sent, bool full)
{
    if (m_failed || !m_socket.is_open()) {
        m_writing = false;
        return;
    }
    if (sent >= frame->size()) {
        m_writing = false;
        if (!m_writeQueue.Empty())
            WriteFront();
        return;
    }
    // The socket took part of it, or none: the rest goes from the frame itself.
    m_writeQueue.Push(std::move(frame), sent);
    if (full)
        WaitWritable();
    else
        WriteFront();
}

void CSocket::DirectFailed(const boost::system::error_code &error)
{
    m_writing = false;
    if (!m_socket.is_open())
        return;
    FailLater(error);
}

// Hand the kernel the buffers at the front of the queue, gathered, for as long as it takes them
// whole; once it takes less, wait for room. Each gathered write is one sendmsg: a composed
// async_write would cut it into 64 KiB calls.
void CSocket::WriteFront()
{
    // Written by hand like the reads: the socket never blocks (StartRead has set this already).
    if (!m_socket.non_blocking()) {
        boost::system::error_code ignored;
        m_socket.non_blocking(true, ignored);
    }
    m_writing = true;
    for (;;) {
        const auto &buffers = m_writeQueue.Gather();
        if (buffers.empty()) {
            m_writing = false;
            return;
        }
        boost::system::error_code error;
        const std::size_t written = m_socket.write_some(buffers, error);
        if (WouldBlock(error))
            break;
        if (error)
            return FailLater(error);
        if (!m_writeQueue.Consume(written))
            break; // the kernel's buffer is full
    }
    WaitWritable();
}

void CSocket::WaitWritable()
{
    m_writing = true;
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                        [self = shared_from_this()](const boost::system::error_code &error) {
                            self->OnWritable(error);
                        });
}

void CSocket::OnWritable(boost::system::error_code error)
{
    if (m_failed) {
        m_writing = false;
        return; // reported already, with its first cause
    }
    // A socket closed meanwhile (by the owner) counts as aborted.
    if (!m_socket.is_open())
        error = boost::asio::error::operation_aborted;
    if (error) {
        m_writing = false;
        return Fail(error);
    }
    WriteFront();
}

// The one error exit of both directions: the connection fails, reports its first cause once,
// then closes. Nothing is restarted, and the operations still outstanding end without a report.
void CSocket::Fail(const boost::system::error_code &error, bool reset)
{
    if (m_failed)
        return;
    m_failed = true;
    m_writeQueue.Clear();
    Report(error, reset);
}

// A failure found inside Write (the queue bound, a send the kernel refused): the connection
// fails at once, so nothing more is queued on it or delivered from it, and its queue is
// released; the report and the close follow from a posted handler, as from a write that
// completed later. Write never calls back into its caller, so a fan-out walks an unchanged set
// of sessions and no callback runs inside it.
void CSocket::FailLater(const boost::system::error_code &error, bool reset)
{
    if (m_failed)
        return;
    m_failed = true;
    m_writeQueue.Clear();
    boost::asio::post(m_socket.get_executor(),
                      [self = shared_from_this(), error, reset] { self->Report(error, reset); });
}

void CSocket::Report(const boost::system::error_code &error, bool reset)
{
    m_decoder.Clear();
    OnError(error);
    if (reset) {
        // Linger off: the close resets the connection instead of trickling queued bytes out.
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    m_socket.close();
}

} // namespace CChat
