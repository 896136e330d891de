#pragma once

// A CClient that records every callback under a lock; an exception is kept as its
// error code (a system_error's code, else state_not_recoverable).

#include "chat/client.h"

#include "exception_code.h"
#include "peer.h"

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
    /// Errors and exceptions together, in the order they came.
    std::vector<error_code> Reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    std::size_t Callbacks() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads.size() + m_reports.size();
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
        m_reports.push_back(error);
    }
    void OnException(const std::exception &e) override
    {
        std::lock_guard lock(m_mutex);
        m_exceptions.push_back(CodeOf(e));
        m_reports.push_back(m_exceptions.back());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_payloads;
    std::vector<error_code> m_errors;
    std::vector<error_code> m_exceptions;
    std::vector<error_code> m_reports;
};

} // namespace PalaverTest
