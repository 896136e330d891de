#pragma once

// A CClient that records every callback under a lock; an exception is kept as its
// error code (a system_error's code, else state_not_recoverable).

#include "chat/client.h"

#include "peer.h"

#include <boost/system/system_error.hpp>

#include <mutex>
#include <vector>

namespace PalaverTest {

class CRecordingClient : public CChat::CClient
{
public:
    using error_code = boost::system::error_code;

    ~CRecordingClient() override { Close(); }

    std::vector<Bytes> Payloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }
    std::vector<error_code> Errors() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    std::vector<error_code> Exceptions() const
    {
        std::lock_guard lock(m_mutex);
        return m_exceptions;
    }
    std::size_t Callbacks() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads.size() + m_errors.size() + m_exceptions.size();
    }

protected:
    void OnReceive(const std::vector<char> &payload) override
    {
        std::lock_guard lock(m_mutex);
        m_payloads.push_back(payload);
    }
    void OnError(const error_code &error) override
    {
        std::lock_guard lock(m_mutex);
        m_errors.push_back(error);
    }
    void OnException(const std::exception &e) override
    {
        const auto *system = dynamic_cast<const boost::system::system_error *>(&e);
        std::lock_guard lock(m_mutex);
        m_exceptions.push_back(system ? system->code()
                                      : boost::system::errc::make_error_code(
                                            boost::system::errc::state_not_recoverable));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_payloads;
    std::vector<error_code> m_errors;
    std::vector<error_code> m_exceptions;
};

} // namespace PalaverTest
