#include "conversation/palaverdocserver.h"

#include "conversation/chattext.h"
#include "conversation/dlgserver.h"
#include "conversation/passphrasefield.h"
#include "conversation/serverlink.h"
#include "framework/dialog.h"
#include "res/elide.h"
#include "res/settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QLineEdit>

#include <utility>

namespace {

// No address is longer than this in text, an IPv6 one with its zone included.
constexpr qsizetype kMaxAddressText = 128;

// The entries of AllowFrom that are no network are named one by one up to this many.
constexpr qsizetype kMaxNamedBadNetworks = 5;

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

// What AllowFrom and MaxPerAddress ask for. An entry of AllowFrom that is no network is said in
// the window and left out; a list none of whose entries is one admits nobody, not everyone, as
// whoever wrote it meant to keep peers out.
CChat::CAdmission CPalaverDocServer::Admission()
{
    CChat::CAdmission admission;
    const QStringList entries = Settings::AllowFrom();
    qsizetype bad = 0;
    for (const QString &entry : entries) {
        std::string error;
        if (auto network = CChat::CNetwork::Parse(entry.toStdString(), error)) {
            admission.m_allow.push_back(*network);
        } else if (++bad <= kMaxNamedBadNetworks) {
            PostOwnLine(
                QStringLiteral("設定 AllowFrom の「%1」はネットワークではないため、無視します。")
                    .arg(ElideForMessage(entry)));
        }
    }
    if (bad > kMaxNamedBadNetworks)
        PostOwnLine(QStringLiteral(
                        "設定 AllowFrom には、ほかにもネットワークではない項目が %1 個あります。")
                        .arg(bad - kMaxNamedBadNetworks));
    if (!entries.isEmpty() && admission.m_allow.empty()) {
        std::string ignored;
        admission.m_deny = {*CChat::CNetwork::Parse("0.0.0.0/0", ignored),
                            *CChat::CNetwork::Parse("::/0", ignored)};
        PostOwnLine(QStringLiteral(
            "設定 AllowFrom に有効なネットワークがないため、どこからの接続も受け付けません。"));
    }
    admission.m_maxPerAddress = std::size_t(Settings::MaxPerAddress());
    return admission;
}

// The window's own lines take their turn after the link's, and hold no peer back.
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
    CPassphrase passphrase;
    QString room;
    CPassphraseField::ERemember remember = CPassphraseField::ERemember::Nothing;
    {
        CDlgServer dlg;
        dlg.m_port = 10000;
        if (dlg.DoModal() != IDOK)
            return false;
        port = dlg.m_port;
        passphrase = CPassphrase(dlg.m_passphrase);
        dlg.PassphraseEdit()->clear();
        room = dlg.Passphrase().Room();
        remember = dlg.m_remember;
    }
    // The field is 32 bits wide; only the low 16 bits are a port.
    RememberPassphrase(*this, room, remember, passphrase);
    return Listen(static_cast<std::uint16_t>(port & 0xFFFFu), std::move(passphrase));
}

bool CPalaverDocServer::Listen(std::uint16_t port, CPassphrase passphrase)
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
    const boost::asio::ip::tcp::endpoint endpoint(*address, port);
    try {
        m_spServer.reset(new CServerLink(*this, Backlog(), m_listeningPort));
        // The first line says that the room is encrypted, before any line about the settings.
        if (!passphrase.IsEmpty())
            PostOwnLine(ChatText::EncryptedLine());
        m_spServer->SetAdmission(Admission());
        CChat::CHistoryLimits history;
        history.m_lines = std::size_t(Settings::HistoryLines());
        m_spServer->SetHistory(history);
        if (passphrase.IsEmpty()) {
            m_spServer->Start({endpoint});
        } else {
            m_keyMaker.Make(
                std::move(passphrase), this,
                [this, endpoint](std::optional<CChat::CRoomKey> key, const QString &failure) {
                    OnRoomKey(endpoint, std::move(key), failure);
                });
        }
    } catch (const std::exception &e) {
        // Out of memory or threads: nothing listens, so there is no window to keep.
        m_spServer.reset();
        AfxMessageBox(ChatText::ExceptionLine(e));
        return false;
    }
    SetTitle(QStringLiteral("server:%1").arg(port));
    return true;
}

// The relay starts once its room has a key; a window whose key could not be made says so and
// listens nowhere.
void CPalaverDocServer::OnRoomKey(const boost::asio::ip::tcp::endpoint &endpoint,
                                  std::optional<CChat::CRoomKey> key,
                                  const QString &failure)
{
    if (!m_spServer)
        return;
    if (!key) {
        PostOwnLine(QStringLiteral("合言葉から部屋の鍵を作れません: %1").arg(failure));
        return;
    }
    m_spServer->SetRoomKey(std::move(key));
    try {
        m_spServer->Start({endpoint});
    } catch (const std::exception &e) {
        PostOwnLine(ChatText::ExceptionLine(e));
    }
}
