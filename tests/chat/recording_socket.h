#pragma once

// A CSocket that records its payloads and errors under a lock, and can pause its reads from
// inside OnReceive.

#include "chat/socket.h"

#include "peer.h"

#include <boost/system/error_code.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace PalaverTest {

class CRecordingSocket : public CChat::CSocket
{
public:
    using CSocket::CSocket;

    std::vector<Bytes> Payloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

    std::vector<boost::system::error_code> Errors() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

    /// A payload after which the socket pauses its reads, from inside OnReceive.
    void PauseAfter(const Bytes &payload)
    {
        std::lock_guard lock(m_mutex);
        m_pauseAfter = payload;
    }

protected:
    void OnReceive(const std::vector<char> &payload) override
    {
        std::lock_guard lock(m_mutex);
        m_payloads.push_back(payload);
        if (m_pauseAfter && payload == *m_pauseAfter)
            PauseRead();
    }

    void OnError(const boost::system::error_code &error) override
    {
        std::lock_guard lock(m_mutex);
        m_errors.push_back(error);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_payloads;
    std::vector<boost::system::error_code> m_errors;
    std::optional<Bytes> m_pauseAfter;
};

} // namespace PalaverTest
