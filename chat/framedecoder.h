#pragma once

// The receiving half of the wire format (chat/frame.h): bytes in, payloads out. Knows nothing of
// sockets; it only says where the next bytes should go, so that a connection can read straight
// into it.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace CChat {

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

/// Splits one byte stream into its payloads. Used by one thread at a time.
///
/// The caller reads into the buffer Prepare hands out and Commits what arrived, then takes the
/// payloads that are complete with Front and Pop until Front has none left; only then does it
/// read again. Its buffers grow with the bytes that arrived, never with what a header announces:
/// small frames are framed from one read buffer, several per read, and the rest of a payload of
/// more than 64 KiB is read straight into the payload buffer. Buffers grown past 64 KiB are
/// freed once they have been used.
class CFrameDecoder
{
public:
    /// Any thread: nothing read yet; a header announcing more than maxFrame payload bytes fails.
    explicit CFrameDecoder(std::size_t maxFrame);

    /// Where the next read puts its bytes, when ready of them wait to be read: as many as the
    /// buffer may take (at least 512, at most 256 KiB between frames, 1 MiB and never past its
    /// end into a payload). Valid until Commit.
    boost::asio::mutable_buffer Prepare(std::size_t ready);
    /// The read into Prepare's buffer has filled its first got bytes (none when it failed).
    void Commit(std::size_t got);

    /// The next complete payload, the same until Pop; nullptr while the bytes so far complete
    /// none. A header that announces more than the bound sets error to
    /// boost::asio::error::message_size (and again at every call): nothing of that frame or
    /// after it is ever delivered.
    const std::vector<char> *Front(boost::system::error_code &error);
    /// Drops the payload Front returned.
    void Pop();
    /// Drops every byte not yet delivered; a payload Front returned stays valid until Pop.
    void Clear();

    /// The bytes its buffers hold, used or not.
    std::size_t Capacity() const { return m_inbox.capacity() + m_body.capacity(); }

private:
    void Compact();

    const std::size_t m_maxFrame;
    // Bytes read but not yet framed start at m_pos: between reads, at most one partial frame of
    // up to 64 KiB.
    std::vector<char, CUninitialisedAllocator<char>> m_inbox;
    std::size_t m_pos = 0;
    // The payload Front returns (while m_ready); while m_inBody, the payload being read into it,
    // m_bodyLength bytes when complete.
    std::vector<char> m_body;
    std::size_t m_bodyLength = 0;
    bool m_inBody = false;
    bool m_ready = false;
    // The size of the buffer Prepare grew, before it grew.
    std::size_t m_prepared = 0;
};

} // namespace CChat
