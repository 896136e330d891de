#pragma once

// One TCP connection carrying frames in both directions. A frame is a 4-byte
// little-endian payload length followed by exactly that many payload bytes;
// frames follow each other back to back, a length of 0 is an empty payload.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace CChat {

class CRunPipe;

/// Any thread: an allocator whose resize leaves new bytes as they are, for buffers that the
/// kernel fills right after they have grown.
template<class T> struct CUninitialisedAllocator : std::allocator<T>
{
    using std::allocator<T>::allocator;
    template<class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template<class U, class... Args> void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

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
};

/// Any thread. One complete frame holding the size bytes at data; throws
/// std::length_error when size does not fit the 32-bit length field.
boost::shared_ptr<std::vector<char>> MakeFrame(const char *data, std::size_t size);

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

    /// I/O thread, once m_socket is connected: starts the receive loop.
    void StartRead();
    /// I/O thread only (other threads post it): queues one frame built by MakeFrame, or a run
    /// of complete frames back to back in one buffer. Buffers leave whole, in call order;
    /// on a failed or closed connection it does nothing.
    void Write(boost::shared_ptr<std::vector<char>> frame);
    /// I/O thread only: the same, for a buffer that run holds loaded: when nothing else is
    /// queued, the bytes the socket takes at once come from the pipe, without another copy.
    void Write(boost::shared_ptr<std::vector<char>> frame, CRunPipe &run);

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

protected:
    /// I/O thread: one complete payload, in arrival order; the reference is valid during the call
    /// only.
    virtual void OnReceive(const std::vector<char> &payload) = 0;
    /// I/O thread: a read or a write failed (once per failed operation); the socket is closed right
    /// after.
    virtual void OnError(const boost::system::error_code &error) = 0;

private:
    // What delivering what has been read leaves to do.
    enum class Next { Read, Hold, Failed };

    void WaitRead();
    void OnReadable(boost::system::error_code error);
    void OnContinue();
    void PostContinue();
    void GoOn(Next next);
    template<class Buffer>
    void ReadSome(Buffer &target, std::size_t want, boost::system::error_code &error);
    Next DeliverFrames();
    bool Deliver();
    void WriteFront();
    bool Gather();
    bool Consume(std::size_t written);
    void OnWritable(boost::system::error_code error);
    void Fail(const boost::system::error_code &error, bool reset = false);

    const CLimits m_limits;
    // Frames waiting for the next write; the frames of the write under way are in m_writing,
    // their bytes not yet taken by the kernel in m_gather.
    std::deque<boost::shared_ptr<std::vector<char>>> m_writeQueue;
    std::vector<boost::shared_ptr<std::vector<char>>> m_writing;
    std::vector<boost::asio::const_buffer> m_gather;
    std::size_t m_writingBytes = 0;
    // Bytes of the front of m_writeQueue that have already been sent from a run pipe.
    std::size_t m_frontSent = 0;
    // Bytes queued and being written.
    std::size_t m_queuedBytes = 0;
    // Bytes read but not yet framed: at most one partial header between reads.
    std::vector<char, CUninitialisedAllocator<char>> m_inbox;
    // The payload handed to OnReceive; while m_inBody, the payload being read into it.
    std::vector<char> m_body;
    std::size_t m_bodyLength = 0;
    bool m_inBody = false;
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
