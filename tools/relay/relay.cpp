#include "relay.h"

#include "docs/chatlines.h"

#include <boost/system/system_error.hpp>

#include <csignal>

CRelay::CRelay(std::FILE *lines, std::FILE *diagnostics, pthread_t mainThread)
    : m_lines(lines)
    , m_diagnostics(diagnostics)
    , m_mainThread(mainThread)
{
}

CRelay::~CRelay()
{
    StopQuietly();
}

void CRelay::StopQuietly()
{
    m_quiet = true;
    Stop();
}

bool CRelay::Failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool CRelay::FailedToListen() const
{
    return Failed() && !m_listening;
}

std::string CRelay::Failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void CRelay::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    PrintLine(
        ChatLines::ReceiveLine(ChatLines::AddressText(socket), ChatLines::PayloadText(payload)));
    Broadcast(payload.data(), payload.size());
}

void CRelay::OnAccept(boost::asio::ip::tcp::socket &socket)
{
    PrintLine(ChatLines::AcceptLine(ChatLines::AddressText(socket)));
}

void CRelay::OnError(boost::asio::ip::tcp::socket &, const boost::system::error_code &error)
{
    PrintLine(ChatLines::ErrorLine(error));
}

void CRelay::OnException(const std::exception &e)
{
    // A failed bind or listen names the system's error; anything else says what it is.
    const auto *system = dynamic_cast<const boost::system::system_error *>(&e);
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
        m_failure = system && !m_listening ? system->code().message() : e.what();
    }
    pthread_kill(m_mainThread, SIGUSR1);
}

void CRelay::OnListen(const boost::asio::ip::tcp::endpoint &endpoint)
{
    m_listening = true;
    std::fprintf(m_diagnostics, "palaver-relay: listening on %s:%u\n",
                 endpoint.address().to_string().c_str(), unsigned(endpoint.port()));
    std::fflush(m_diagnostics);
}

void CRelay::PrintLine(const std::wstring &line)
{
    if (m_quiet)
        return;
    const std::string text = ChatLines::LocaleText(line) + '\n';
    std::fwrite(text.data(), 1, text.size(), m_lines);
    std::fflush(m_lines);
}
