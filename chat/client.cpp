#include "chat/client.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

namespace CChat {

namespace {

// The client whose I/O thread this is, so that Close from a callback can tell.
thread_local const CClient *t_ioThreadOf = nullptr;

} // namespace

// The connection of one Connect; forwards its callbacks to the client until Close
// detaches it. Work of an old connection still queued when the next run starts
// then reaches nobody.
class CClient::CInner : public CSocket
{
public:
    explicit CInner(CClient &client)
        : CSocket(client.m_ioContext, client.m_limits)
        , m_client(&client)
    {
    }

    bool Attached() const { return m_client != nullptr; }
    void Detach() { m_client = nullptr; }

private:
    void OnReceive(const std::vector<char> &payload) override
    {
        if (m_client)
            m_client->OnReceive(payload);
    }

    void OnError(const boost::system::error_code &error) override
    {
        if (m_client)
            m_client->OnError(error);
    }

    CClient *m_client;
};

CClient::CClient() = default;

CClient::~CClient()
{
    Close();
}

void CClient::SetLimits(const CLimits &limits)
{
    m_limits = limits;
}

void CClient::Connect(const std::string &host, const std::string &port)
{
    Close();
    auto inner = boost::make_shared<CInner>(*this);
    m_inner = inner;
    // Posted before the thread starts, so run() finds work at once; the strings are copies.
    boost::asio::post(m_ioContext,
                      [this, inner, host, port] { DoConnect(this, inner, host, port); });
    m_thread = boost::thread(&CClient::Run, boost::ref(*this));
}

bool CClient::Send(const char *data, std::size_t size)
{
    if (!m_inner)
        return false;
    if (size == 0)
        return true;
    auto frame = MakeFrame(data, size);
    boost::asio::post(m_ioContext,
                      [inner = m_inner, frame = std::move(frame)] { inner->Write(frame); });
    return true;
}

void CClient::Close()
{
    if (t_ioThreadOf == this)
        return;
    if (!m_inner)
        return;
    if (m_thread.joinable()) {
        // Queued behind a connection attempt in progress; never runs if the thread has ended.
        boost::asio::post(m_ioContext, [inner = m_inner] { inner->m_socket.close(); });
        m_thread.join();
    }
    m_inner->Detach();
    m_inner.reset();
    m_ioContext.restart();
}

void CClient::OnReceive(const std::vector<char> &) {}
void CClient::OnException(const std::exception &) {}
void CClient::OnError(const boost::system::error_code &) {}

void CClient::Run(CClient &client)
{
    t_ioThreadOf = &client;
    try {
        client.m_ioContext.run();
    } catch (const std::exception &e) {
        client.OnException(e);
    }
}

void CClient::DoConnect(CClient *client,
                        const boost::shared_ptr<CInner> &inner,
                        const std::string &host,
                        const std::string &port)
{
    using boost::asio::ip::tcp;
    if (!inner->Attached())
        return; // left over from a Connect whose thread never started
    // Blocking and throwing: a failure leaves the run and reaches OnException.
    tcp::resolver resolver(client->m_ioContext);
    const auto endpoints = resolver.resolve(host, port, tcp::resolver::address_configured);
    if (endpoints.empty())
        throw boost::system::system_error(boost::asio::error::host_not_found);
    // Every address in the resolver's order; only the last attempt's failure is reported.
    for (auto it = endpoints.begin();;) {
        try {
            inner->m_socket.connect(it->endpoint());
            inner->StartRead();
            return;
        } catch (const std::exception &) {
            if (++it == endpoints.end())
                throw;
            inner->m_socket.close();
        }
    }
}

} // namespace CChat
