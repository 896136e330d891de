#include "conversation/palaverdocserver.h"

#include "conversation/chattext.h"
#include "conversation/dlgserver.h"
#include "conversation/serverlink.h"
#include "framework/dialog.h"
#include "res/elide.h"
#include "res/settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

// No address is longer than this in text, an IPv6 one with its zone included.
constexpr qsizetype kMaxAddressText = 128;

} // namespace

std::optional<boost::asio::ip::address> CPalaverDocServer::ParseListenAddress(const QString &text)
{
    if (text.size() > kMaxAddressText)
        return std::nullopt;
    QString bare = text;
    // [::1], as addresses are written beside a port: the brackets hold an IPv6 address alone.
    const bool bracketed =
        bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')) && bare.size() > 2;
    if (bracketed)
        bare = bare.mid(1, bare.size() - 2);
    boost::system::error_code error;
    const boost::asio::ip::address address =
        boost::asio::ip::make_address(bare.toStdString(), error);
    if (error || (bracketed && !address.is_v6()))
        return std::nullopt;
    return address;
}

CPalaverDocServer::CPalaverDocServer() = default;

CPalaverDocServer::~CPalaverDocServer()
{
    // The link stops and joins its I/O thread before anything its callbacks use goes away.
    m_spServer.reset();
}

bool CPalaverDocServer::OnNewDocument()
{
    if (!CPalaverDoc::OnNewDocument())
        return false;
    quint32 port = 0;
    {
        CDlgServer dlg;
        dlg.m_port = 10000;
        if (dlg.DoModal() != IDOK)
            return false;
        port = dlg.m_port;
    }
    // The field is 32 bits wide; only the low 16 bits are a port.
    return Listen(static_cast<std::uint16_t>(port & 0xFFFFu));
}

bool CPalaverDocServer::Listen(std::uint16_t port)
{
    // A value that is no address is refused rather than taken for every interface: the
    // setting is there to keep the server off the other networks.
    const QString setting = Settings::ListenAddress();
    const std::optional<boost::asio::ip::address> address = ParseListenAddress(setting);
    if (!address) {
        AfxMessageBox(QStringLiteral("設定 ListenAddress の「%1」は IP アドレスではありません。")
                          .arg(ElideForMessage(setting)));
        return false;
    }
    try {
        m_spServer.reset(new CServerLink(*this, Backlog(), m_listeningPort));
        CChat::CHistoryLimits history;
        history.m_lines = std::size_t(Settings::HistoryLines());
        m_spServer->SetHistory(history);
        m_spServer->Start({boost::asio::ip::tcp::endpoint(*address, port)});
    } catch (const std::exception &e) {
        // Out of memory or threads: nothing listens, so there is no window to keep.
        m_spServer.reset();
        AfxMessageBox(ChatText::ExceptionLine(e));
        return false;
    }
    SetTitle(QStringLiteral("server:%1").arg(port));
    return true;
}
