#pragma once

// The client document's network side without any widget: every relayed payload and every
// failure of the connection becomes one finished line posted to the user-interface thread.
// Once the backlog of lines not yet shown is full, what the server sends is read no more
// until the window has caught up (TCP holds the server back); what the user says still goes
// out meanwhile. Whether the connection came up, and how it ended, is kept for the window,
// which is woken to look each time.

#include "chat/client.h"
#include "conversation/linklines.h"
#include "lines/linebacklog.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace Quoin {
class CQPostSignalToUIThread;
}

class CClientLink final : public CChat::CClient
{
public:
    /// How the latest Connect's connection has ended so far.
    enum class EEnd {
        None,   // still connecting, or connected
        Failed, // never came up (lookup or connect failed, or an exception ended it)
        Lost,   // was up, and a read or a write on it failed
    };

    /// User-interface thread: lines go to lines, counted in backlog; news, if any, is posted
    /// once the connection comes up and once it ends. All three must outlive the link's I/O
    /// thread, which the link's destructor joins. Connects with Connect.
    CClientLink(CLinkLines<CChat::CClient>::CPoster &lines,
                CLineBacklog &backlog,
                Quoin::CQPostSignalToUIThread *news = nullptr);

    /// User-interface thread: releases the backlog and closes, so no callback runs on after
    /// this.
    ~CClientLink() override;

    /// User-interface thread: closes the connection there is (at once when it has ended),
    /// then connects again as Connect does, to host and port; with report false, the end of
    /// this connection, failed or lost, posts no line: its text is kept for Failure instead
    /// (and news is posted all the same). Never throws: a connection that cannot start ends
    /// as Failed.
    void Reconnect(const std::string &host, const std::string &port, bool report);

    /// Any thread.
    EEnd End() const { return m_end.load(); }
    /// Any thread: whether the latest Connect's connection has come up (it may have ended
    /// since).
    bool Up() const { return m_up.load(); }
    /// Any thread, once End is not None: the line that the end of a connection of a quiet
    /// Reconnect would have posted; empty while none has ended quietly since that Reconnect.
    QString Failure() const;
    /// Any thread: the text of the newest message received since the last call, if any.
    std::optional<QString> TakeMessage();
    /// Any thread, once End is not None: whether the server refused the room key (it has
    /// another passphrase, or none), which the same key would never get past.
    bool KeyRefused() const { return m_keyRefused.load(); }

private:
    void OnConnect() override;
    void OnReceive(const std::vector<char> &payload) override;
    void OnException(const std::exception &e) override;
    void OnError(const boost::system::error_code &error) override;
    void Ended(EEnd end, const QString &line);

    CLinkLines<CChat::CClient> m_lines;
    Quoin::CQPostSignalToUIThread *const m_news;
    std::atomic<EEnd> m_end{EEnd::None};
    std::atomic<bool> m_up{false};
    std::atomic<bool> m_keyRefused{false};
    // Set between connections, while no I/O thread runs; read on the I/O thread.
    bool m_reportFailure = true;
    mutable std::mutex m_mutex;
    QString m_failure;
    std::optional<QString> m_message;
};
