#pragma once

// One TCP connection carrying frames (chat/frame.h) in both directions.

#include "chat/frame.h"
#include "chat/framedecoder.h"
#include "chat/writequeue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace CChat {

class CTlsEngine;

/// Per-connection bounds against hostile or stalled peers; any thread may copy them.
struct CLimits
{
    /// Longest payload a peer may announce; a longer header fails the connection
    /// with boost::asio::error::message_size.
    std::size_t m_maxFrame = 16 * 1024 * 1024;
    /// Most bytes waiting to be sent on one connection; a Write past it fails the
    /// connection with boost::asio::error::no_buffer_space and resets it.
    std::size_t m_maxQueue = 32 * 1024 * 1024;
    /// Descriptors a server keeps free for the rest of its process: a connection accepted
    /// into one of the last of them is closed again, and accepting pauses as when the
    /// descriptors have run out (errc::too_many_files_open, reported once).
    int m_spareDescriptors = 0;
    /// In a room with a key: how long a TLS handshake may take, from the accept (server) or the
    /// connect (client, which takes its connect timeout instead when that is shorter).
    std::chrono::milliseconds m_handshakeTime{5000};
};

/// The framed connection shared by the server's sessions and the client's connection.
/// Everything but construction runs on the I/O thread of the io_context it was built on.
/// Objects are owned by boost::shared_ptr: every outstanding operation holds one, so an
/// object lives until its last read or write has completed.
class CSocket : public boost::enable_shared_from_this<CSocket>
{
public:
    /// Owner's thread: an unopened socket on ioContext, bounded by limits.
    explicit CSocket(boost::asio::io_context &ioContext, const CLimits &limits = CLimits());
    CSocket(const CSocket &) = delete;
    CSocket &operator=(const CSocket &) = delete;
    /// Whoever releases the last owner: closes the socket, drops unsent frames.
    virtual ~CSocket();

    /// I/O thread, once m_socket is connected: starts the receive loop. With an engine from
    /// UseTls, what the engine still holds is delivered from a posted handler, so that the
    /// owner's calls right after StartRead come first.
    void StartRead();
    /// I/O thread, before StartRead: the connection speaks TLS through engine, whose handshake
    /// is done. Reads are decrypted before the frame decoder; Write encrypts each buffer it is
    /// given as records of its own (one encryption per buffer, however many frames it holds),
    /// and the queue bound counts that ciphertext. BeginDirect says false from then on: a send
    /// made past the socket would carry plaintext.
    void UseTls(std::unique_ptr<CTlsEngine> engine);
    /// I/O thread only (other threads post it): queues one frame built by MakeFrame, or a run
    /// of complete frames back to back in one buffer. Buffers leave whole, in call order;
    /// on a failed or closed connection it does nothing.
    void Write(boost::shared_ptr<std::vector<char>> frame);

    /// The seam for a send made straight on m_socket's descriptor by someone else (the server's
    /// fan-out sends one buffer to many sockets at once). I/O thread: true when size bytes sent
    /// now would be this connection's next bytes on the wire: not failed, nothing queued or being
    /// written, within the queue bound. The connection then writes nothing of its own until
    /// DirectSent or DirectFailed gives the outcome, and the caller Writes nothing on it
    /// meanwhile. False: Write the buffer instead.
    bool BeginDirect(std::size_t size);
    /// I/O thread, after BeginDirect: the socket took the first sent bytes of frame; the rest goes
    /// from frame itself, ahead of anything queued later. full: the send found the socket's
    /// buffer full, so the rest waits for room without trying first.
    void DirectSent(boost::shared_ptr<std::vector<char>> frame, std::size_t sent, bool full);
    /// I/O thread, after BeginDirect: the send failed; the connection fails at once and reports
    /// error from a posted handler, as from a failed Write.
    void DirectFailed(const boost::system::error_code &error);

    /// I/O thread: no payload is delivered after the one under way (or, outside OnReceive, the
    /// next one) until ResumeRead. What the peer sends meanwhile waits in the kernel, so TCP
    /// holds that peer back; nothing is dropped, and a failure is still reported once reading
    /// goes on. Writes go on as before.
    void PauseRead();
    /// I/O thread: delivers what was read and held back, in order, then reads on; does
    /// nothing unless paused.
    void ResumeRead();
    /// I/O thread: whether PauseRead holds deliveries back.
    bool ReadPaused() const { return m_readPaused; }
    /// Any thread: the most bytes that may wait to be sent on this connection (CLimits).
    std::size_t QueueBound() const { return m_limits.m_maxQueue; }

protected:
    /// I/O thread: one complete payload, in arrival order; the reference is valid during the call
    /// only.
    virtual void OnReceive(const std::vector<char> &payload) = 0;
    /// I/O thread: the connection failed: called once, with the first cause (a read or a write
    /// that failed, or aborted by a close of the owner's), never from inside Write; the socket is
    /// closed right after. The operations still outstanding then end without a report.
    virtual void OnError(const boost::system::error_code &error) = 0;

private:
    // What delivering what has been read leaves to do.
    enum class Next { Read, Hold, Failed };

    void WaitRead();
    void OnReadable(boost::system::error_code error);
    void DecryptMore();
    void FlushTlsOutput();
    Next DeliverFrames();
    void GoOn(Next next);
    void PostContinue();
    void OnContinue();
    void WriteFront();
    void WaitWritable();
    void OnWritable(boost::system::error_code error);
    void Fail(const boost::system::error_code &error, bool reset = false);
    void FailLater(const boost::system::error_code &error, bool reset = false);
    void Report(const boost::system::error_code &error, bool reset);

    const CLimits m_limits;
    // Set by UseTls: the record layer between the socket and the decoder and write queue.
    std::unique_ptr<CTlsEngine> m_tls;
    CFrameDecoder m_decoder;
    CWriteQueue m_writeQueue;
    // One write outstanding, while anything is queued: the wait for room, or a direct send whose
    // outcome has not come yet.
    bool m_writing = false;
    // Set by the failure that is reported; nothing is queued, delivered or reported after it.
    bool m_failed = false;
    // Deliveries held back by PauseRead; a wait for readability outstanding; a posted
    // OnContinue outstanding (after a turn's worth of frames, or a ResumeRead).
    bool m_readPaused = false;
    bool m_readWaiting = false;
    bool m_continuePosted = false;

public:
    /// I/O thread: the connection; the owner accepts or connects into it, and the
    /// callbacks may ask it for the peer's address.
    boost::asio::ip::tcp::socket m_socket;
};

} // namespace CChat
