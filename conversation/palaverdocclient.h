#pragma once

#include "conversation/palaverdoc.h"
#include "conversation/passphrase.h"
#include "conversation/roomkeymaker.h"
#include "quoin/signal.h"

#include <boost/shared_ptr.hpp>

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <string>

namespace CChat {
class CClient;
}
class CClientLink;

/// The chat document that takes part in a conversation: it asks for a host and a
/// port, connects there, and shows every relayed message and any connection
/// failure as a line. A connection that has ended can be made again, in the same
/// window and conversation, by Reconnect, or by the window itself after a lost
/// connection when the profile's AutoReconnect is on.
class CPalaverDocClient : public CPalaverDoc
{
    Q_OBJECT

public:
    CPalaverDocClient();
    ~CPalaverDocClient() override;

    /// User-interface thread: the connection dialog (presets "localhost" and
    /// "10000", its passphrase field filled from the secret store), then Connect.
    bool OnNewDocument() override;

    /// User-interface thread: creates the client, which connects on its own I/O
    /// thread, and titles the window "<host>:<port>". A client that cannot be
    /// created is reported in a message box and false is returned. With a passphrase the
    /// connection speaks TLS alone: the window says so in its first line, and connects once
    /// the room key is made off this thread (the passphrase is wiped then). A server that
    /// refuses the key (another passphrase, or none) is not tried again by the window itself:
    /// the same key would be refused each time.
    bool Connect(const QString &host, const QString &port, CPassphrase passphrase = {});

    /// User-interface thread: whether the connection has ended (it failed to come up, or
    /// was lost), so that Reconnect may make it again.
    bool CanReconnect() const;
    /// User-interface thread: when CanReconnect, connects again to the same host and port
    /// at once, its failure shown as Connect's is; a retry that is due is dropped (a failure
    /// of this try schedules the next one while the window retries by itself).
    void Reconnect();
    /// User-interface thread: whether the window waits to retry by itself.
    bool RetryPending() const { return m_retry.isActive(); }
    /// User-interface thread: the pause before the retry that is due, or the latest one.
    std::chrono::milliseconds RetryPause() const { return m_retryPause; }

    /// User-interface thread: how long each address may take to accept a connection, the
    /// profile's top-level ConnectTimeout in seconds; 15 s when it is missing, not a
    /// number, or not above zero.
    static std::chrono::milliseconds ConnectTimeout();

    /// How a window with AutoReconnect on retries once its connection has failed to come up
    /// or has been lost: after m_firstPause, then after twice the last pause each time, up to
    /// m_longestPause; a connection that stayed up for m_steady starts over at m_firstPause
    /// when it is lost. The window says when it starts retrying, then at most once every
    /// m_reportInterval while its tries fail, and once it is connected again: when a try's
    /// connection has stayed up for m_settle, or has brought a message before that. A
    /// connection that ends before either counts as a failed try (a server that accepts and
    /// closes at once); the loss of one the window said was up is said at once.
    struct CRetryTiming
    {
        std::chrono::milliseconds m_firstPause{1000};
        std::chrono::milliseconds m_longestPause{60000};
        std::chrono::milliseconds m_steady{60000};
        std::chrono::milliseconds m_reportInterval{60000};
        std::chrono::milliseconds m_settle{2000};
    };
    /// User-interface thread: the timing of every window from its next try on.
    static void SetRetryTiming(const CRetryTiming &timing);
    static CRetryTiming RetryTiming();

    boost::shared_ptr<CChat::CClient> m_spClient;

signals:
    /// User-interface thread: a message from the server (not a line of the window's own
    /// news) has been delivered to the window; text is the newest of those delivered since
    /// the last time.
    void MessageArrived(const QString &text);

protected:
    void OnMessages(std::list<QString> &lines) override;

private:
    // Wakes the window when its connection has come up or ended.
    class CNewsSignal final : public Quoin::CQPostSignalToUIThread
    {
    public:
        explicit CNewsSignal(CPalaverDocClient &doc)
            : m_doc(doc)
        {
        }
        void OnSignal() override { m_doc.OnLinkNews(); }

    private:
        CPalaverDocClient &m_doc;
    };

    CClientLink *Link() const;
    void OnLinkNews();
    void OnLinkUp();
    void OnLinkEnded();
    void SayUp();
    void SayRetry();
    void DoRetry();
    void TryAgain(bool report);
    void PostNews(const QString &line);

    void OnRoomKey(std::optional<CChat::CRoomKey> key, const QString &failure);

    CNewsSignal m_newsSignal{*this};
    CRoomKeyMaker m_keyMaker;
    std::string m_host;
    std::string m_port;
    // The coming up, and the end, of the latest try have been acted on.
    bool m_upSeen = false;
    bool m_endSeen = false;
    // The latest try posts no line of its own when it ends.
    bool m_quiet = false;
    // The window retries by itself, since a connection failed or was lost.
    bool m_retrying = false;
    // A line has said that the connection is down, and none since that it is up again.
    bool m_downSaid = false;
    // Some try of this window has come up.
    bool m_everUp = false;
    // A line has said that the latest try's connection is up.
    bool m_upSaid = false;
    // Says that the latest try is up, once it has stayed up a while.
    QTimer m_settled;
    std::chrono::milliseconds m_retryPause{0};
    QTimer m_retry;
    // Since the latest try came up (invalid: it has not, or it has ended).
    QElapsedTimer m_upSince;
    // Since the retries last said something.
    QElapsedTimer m_lastReport;
};
