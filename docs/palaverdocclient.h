#pragma once

#include "docs/palaverdoc.h"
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
    /// "10000"), then Connect.
    bool OnNewDocument() override;

    /// User-interface thread: creates the client, which connects on its own I/O
    /// thread, and titles the window "<host>:<port>". A client that cannot be
    /// created is reported in a message box and false is returned.
    bool Connect(const QString &host, const QString &port);

    /// User-interface thread: whether the connection has ended (it failed to come up, or
    /// was lost), so that Reconnect may make it again.
    bool CanReconnect() const;
    /// User-interface thread: when CanReconnect, connects again to the same host and port
    /// at once, its failure shown as Connect's is; a retry that is due is dropped (a failure
    /// of this try schedules the next one while the window retries by itself).
    void Reconnect();
    /// User-interface thread: whether the window waits to retry by itself.
    bool RetryPending() const { return m_retry.isActive(); }

    /// User-interface thread: how long each address may take to accept a connection, the
    /// profile's top-level ConnectTimeout in seconds; 15 s when it is missing, not a
    /// number, or not above zero.
    static std::chrono::milliseconds ConnectTimeout();

    /// The pause before the first retry after a lost connection; each failed retry doubles
    /// it, up to kLongestRetryPause. A failed retry writes its line only when no retry has
    /// written one for kRetryReportInterval.
    static constexpr std::chrono::milliseconds kFirstRetryPause{1000};
    static constexpr std::chrono::milliseconds kLongestRetryPause{60000};
    static constexpr std::chrono::milliseconds kRetryReportInterval{60000};

    boost::shared_ptr<CChat::CClient> m_spClient;

private:
    // Wakes the window when its connection has ended.
    class CEndSignal final : public Quoin::CQPostSignalToUIThread
    {
    public:
        explicit CEndSignal(CPalaverDocClient &doc)
            : m_doc(doc)
        {
        }
        void OnSignal() override { m_doc.OnLinkEnded(); }

    private:
        CPalaverDocClient &m_doc;
    };

    CClientLink *Link() const;
    void OnLinkEnded();
    void DoRetry();
    void TryAgain(bool report);

    CEndSignal m_endSignal{*this};
    std::string m_host;
    std::string m_port;
    // The end of the latest try has been acted on.
    bool m_endSeen = false;
    // The window retries by itself, since a connection was lost.
    bool m_retrying = false;
    std::chrono::milliseconds m_retryPause = kFirstRetryPause;
    QTimer m_retry;
    // Since a retry last wrote its failure (invalid: none has since the loss).
    QElapsedTimer m_lastReport;
};
