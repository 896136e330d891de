#pragma once

// The sends of one fan-out, handed to the kernel together. The server's fan-out loop adds each
// session that has nothing queued, with the buffer it is to send, and ends with Flush: one system
// call starts every send, none of them waits for room, and each connection learns before Flush
// returns how much of its buffer its socket took (CSocket::OnBatchSent). Without a submission ring
// (an older or restricted kernel, or PALAVER_SEND_BATCH=0 in the environment) each send is a
// sendmsg of its own, made at once by the connection itself, as before.

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace CChat {

class CSocket;

/// One per I/O thread, used by that thread alone.
class CSendBatch
{
public:
    /// Any thread: a batch that sets up its ring at the first Active, on the I/O thread, unless
    /// useRing is false or the environment says PALAVER_SEND_BATCH=0 (read here, once).
    explicit CSendBatch(bool useRing = true);
    CSendBatch(const CSendBatch &) = delete;
    CSendBatch &operator=(const CSendBatch &) = delete;
    /// Owner's thread, with nothing added since the last Flush: releases the ring.
    ~CSendBatch();

    /// I/O thread: whether sends are gathered; false (the kernel refused the ring, or it was not
    /// wanted): the connections send one by one, as without a batch.
    bool Active();
    /// I/O thread, while Active: the socket sends all of frame from the start with the others at
    /// the next Flush, and is told the outcome then. The batch holds both until then.
    void Add(boost::shared_ptr<CSocket> socket, boost::shared_ptr<std::vector<char>> frame);
    /// I/O thread: sends everything added and hands each socket its outcome, in the order added.
    void Flush();

private:
    struct CRing;
    struct CEntry
    {
        boost::shared_ptr<CSocket> m_socket;
        boost::shared_ptr<std::vector<char>> m_frame;
        int m_result; // as the kernel reports it: bytes sent, or -errno
    };

    void Submit(std::size_t begin, std::size_t end);

    bool m_wanted;
    std::unique_ptr<CRing> m_ring;
    std::vector<CEntry> m_entries;
};

} // namespace CChat
