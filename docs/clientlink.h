#pragma once

// The client document's network side without any widget: every relayed payload and every
// failure of the connection becomes one finished line posted to the user-interface thread.
// Once the backlog of lines not yet shown is full, what the server sends is read no more
// until the window has caught up (TCP holds the server back); what the user says still goes
// out meanwhile. How the connection ended is kept for the window, which is woken to look.

#include "chat/client.h"
#include "docs/linebacklog.h"
#include "docs/linklines.h"

#include <QString>

#include <atomic>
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

    /// User-interface thread: lines go to lines, counted in backlog; ended, if any, is
    /// posted once the connection ends. All three must outlive the link's I/O thread, which
    /// the link's destructor joins. Connects with Connect.
    CClientLink(CLinkLines<CChat::CClient>::CPoster &lines,
                CLineBacklog &backlog,
                Quoin::CQPostSignalToUIThread *ended = nullptr);

    /// User-interface thread: releases the backlog and closes, so no callback runs on after
    /// this.
    ~CClientLink() override;

    /// User-interface thread: closes the connection there is (at once when it has ended),
    /// then connects again as Connect does, to host and port; with report false, a failure
    /// to come up posts no line (the end is kept and posted to ended all the same). Never
    /// throws: a connection that cannot start ends as Failed.
    void Reconnect(const std::string &host, const std::string &port, bool report);

    /// Any thread.
    EEnd End() const { return m_end.load(); }

private:
    void OnReceive(const std::vector<char> &payload) override;
    void OnException(const std::exception &e) override;
    void OnError(const boost::system::error_code &error) override;
    void Ended(EEnd end);

    CLinkLines<CChat::CClient> m_lines;
    Quoin::CQPostSignalToUIThread *const m_ended;
    std::atomic<EEnd> m_end{EEnd::None};
    // Set between connections, while no I/O thread runs; read on the I/O thread.
    bool m_reportFailure = true;
};
