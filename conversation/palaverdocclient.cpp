#include "conversation/palaverdocclient.h"

#include "conversation/chattext.h"
#include "conversation/clientlink.h"
#include "conversation/dlgclient.h"
#include "conversation/passphrasefield.h"
#include "framework/dialog.h"
#include "lines/chatlines.h"
#include "res/settings.h"

#include <boost/make_shared.hpp>

#include <QLineEdit>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

CPalaverDocClient::CRetryTiming s_retryTiming;

// A pause as the window's lines give it: whole seconds, rounded up.
QString Seconds(std::chrono::milliseconds pause)
{
    return QString::number(std::chrono::ceil<std::chrono::seconds>(pause).count());
}

} // namespace

CPalaverDocClient::CPalaverDocClient()
    : m_retryPause(s_retryTiming.m_firstPause)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &CPalaverDocClient::DoRetry);
    m_settled.setSingleShot(true);
    connect(&m_settled, &QTimer::timeout, this, &CPalaverDocClient::SayUp);
}

std::chrono::milliseconds CPalaverDocClient::ConnectTimeout()
{
    return Settings::ConnectTimeout();
}

CPalaverDocClient::~CPalaverDocClient()
{
    // The link closes and joins its I/O thread before anything its callbacks use goes away.
    m_retry.stop();
    m_settled.stop();
    m_spClient.reset();
}

bool CPalaverDocClient::OnNewDocument()
{
    if (!CPalaverDoc::OnNewDocument())
        return false;
    QString host;
    QString port;
    CPassphrase passphrase;
    QString room;
    CPassphraseField::ERemember remember = CPassphraseField::ERemember::Nothing;
    {
        CDlgClient dlg;
        dlg.m_host = QStringLiteral("localhost");
        dlg.m_port = QStringLiteral("10000");
        if (dlg.DoModal() != IDOK)
            return false;
        host = dlg.m_host;
        port = dlg.m_port;
        passphrase = CPassphrase(dlg.m_passphrase);
        dlg.PassphraseEdit()->clear();
        room = dlg.Passphrase().Room();
        remember = dlg.m_remember;
    }
    RememberPassphrase(*this, room, remember, passphrase);
    return Connect(host, port, std::move(passphrase));
}

bool CPalaverDocClient::Connect(const QString &host, const QString &port, CPassphrase passphrase)
{
    try {
        const std::string narrowPort = ChatLines::LocaleText(port.toStdWString());
        const std::string narrowHost = ChatLines::LocaleText(host.toStdWString());
        const auto link = boost::make_shared<CClientLink>(*this, Backlog(), &m_newsSignal);
        link->SetConnectTimeout(ConnectTimeout());
        if (passphrase.IsEmpty()) {
            link->Connect(narrowHost, narrowPort);
        } else {
            PostOwnLine(ChatText::EncryptedLine());
            m_keyMaker.Make(std::move(passphrase), this,
                            [this](std::optional<CChat::CRoomKey> key, const QString &failure) {
                                OnRoomKey(std::move(key), failure);
                            });
        }
        m_spClient = link;
        m_host = narrowHost;
        m_port = narrowPort;
    } catch (const std::exception &e) {
        AfxMessageBox(ChatText::ExceptionLine(e));
        return false;
    }
    SetTitle(QStringLiteral("%1:%2").arg(host, port));
    return true;
}

// The connection starts once its room has a key; a window whose key could not be made says so
// and connects nowhere.
void CPalaverDocClient::OnRoomKey(std::optional<CChat::CRoomKey> key, const QString &failure)
{
    if (!m_spClient)
        return;
    if (!key) {
        PostNews(QStringLiteral("合言葉から部屋の鍵を作れません: %1").arg(failure));
        return;
    }
    Link()->SetRoomKey(std::move(key));
    Link()->Reconnect(m_host, m_port, true);
}

CClientLink *CPalaverDocClient::Link() const
{
    return static_cast<CClientLink *>(m_spClient.get());
}

void CPalaverDocClient::SetRetryTiming(const CRetryTiming &timing)
{
    s_retryTiming = timing;
}

CPalaverDocClient::CRetryTiming CPalaverDocClient::RetryTiming()
{
    return s_retryTiming;
}

bool CPalaverDocClient::CanReconnect() const
{
    return m_spClient && Link()->End() != CClientLink::EEnd::None;
}

void CPalaverDocClient::Reconnect()
{
    if (!CanReconnect())
        return;
    m_retry.stop();
    TryAgain(true);
}

// A message of a try that the window has not yet said is up says so first.
void CPalaverDocClient::OnMessages(std::list<QString> &lines)
{
    std::optional<QString> message;
    if (m_spClient) {
        OnLinkNews();
        message = Link()->TakeMessage();
        if (message && m_settled.isActive()) {
            m_settled.stop();
            SayUp();
        }
    }
    CPalaverDoc::OnMessages(lines);
    if (message)
        emit MessageArrived(*message);
}

// The window's own lines take their turn after the link's, and hold no peer back.
void CPalaverDocClient::PostNews(const QString &line)
{
    PostOwnLine(line);
}

// Both may have happened by the time the window looks: a connection that came up and was
// lost at once.
void CPalaverDocClient::OnLinkNews()
{
    if (!m_spClient)
        return;
    if (!m_upSeen && Link()->Up())
        OnLinkUp();
    if (!m_endSeen && Link()->End() != CClientLink::EEnd::None)
        OnLinkEnded();
}

void CPalaverDocClient::OnLinkUp()
{
    m_upSeen = true;
    m_upSince.start();
    if (m_downSaid)
        m_settled.start(s_retryTiming.m_settle);
    else
        m_everUp = true;
}

// Shown at once, ahead of any message of this connection still on its way.
void CPalaverDocClient::SayUp()
{
    const QString up =
        m_everUp ? QStringLiteral("再接続しました。") : QStringLiteral("接続しました。");
    Backlog().Admit(CLineBacklog::kNoSource, CLineBacklog::Size(std::size_t(up.size())));
    std::list<QString> lines{up};
    CPalaverDoc::OnMessages(lines);
    m_downSaid = false;
    m_upSaid = true;
    m_everUp = true;
}

void CPalaverDocClient::SayRetry()
{
    PostNews(QStringLiteral("%1 秒後に再接続します。").arg(Seconds(m_retryPause)));
    m_lastReport.start();
    m_downSaid = true;
}

// A connection that failed, or was lost before it had lasted, makes the next pause twice as
// long; one that lasted starts the retries afresh, as does the first end. The end of a quiet
// try is said when the window had said it was up, else only when a report is due.
void CPalaverDocClient::OnLinkEnded()
{
    m_endSeen = true;
    m_settled.stop();
    const CClientLink::EEnd end = Link()->End();
    const bool lasted =
        m_upSince.isValid() && m_upSince.elapsed() >= qint64(s_retryTiming.m_steady.count());
    m_upSince.invalidate();
    const bool upSaid = std::exchange(m_upSaid, false);
    if (Link()->KeyRefused()) {
        // The same key would be refused again: the window stops here, as the line says.
        if (m_quiet)
            PostNews(Link()->Failure());
        m_retrying = false;
        return;
    }
    const bool afresh = !m_retrying || lasted;
    if (afresh || upSaid || !m_quiet) {
        if (m_quiet)
            PostNews(Link()->Failure());
        if (afresh) {
            m_retrying = Settings::AutoReconnect();
            if (!m_retrying)
                return;
            m_retryPause = s_retryTiming.m_firstPause;
        } else {
            m_retryPause = std::min(2 * m_retryPause, s_retryTiming.m_longestPause);
        }
        SayRetry();
    } else {
        m_retryPause = std::min(2 * m_retryPause, s_retryTiming.m_longestPause);
        if (m_lastReport.elapsed() >= qint64(s_retryTiming.m_reportInterval.count())) {
            const QString what = end == CClientLink::EEnd::Lost
                                     ? QStringLiteral("再接続してもすぐに切れます (%1)。")
                                     : QStringLiteral("まだ再接続できません (%1)。");
            PostNews(what.arg(Link()->Failure()) +
                     QStringLiteral("%1 秒後にもう一度試みます。").arg(Seconds(m_retryPause)));
            m_lastReport.start();
        }
    }
    m_retry.start(m_retryPause);
}

void CPalaverDocClient::DoRetry()
{
    if (CanReconnect())
        TryAgain(false);
}

// The link's previous I/O thread has ended, so closing it waits for nothing.
void CPalaverDocClient::TryAgain(bool report)
{
    m_upSeen = false;
    m_endSeen = false;
    m_upSaid = false;
    m_settled.stop();
    m_quiet = !report;
    CClientLink *link = Link();
    link->SetConnectTimeout(ConnectTimeout());
    link->Reconnect(m_host, m_port, report);
}
