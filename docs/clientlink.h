#pragma once

// The client document's network side without any widget: every relayed payload and every
// failure of the connection becomes one finished line posted to the user-interface thread.
// Once the backlog of lines not yet shown is full, what the server sends is read no more
// until the window has caught up (TCP holds the server back); what the user says still goes
// out meanwhile.

#include "chat/client.h"
#include "docs/linebacklog.h"
#include "docs/linklines.h"

#include <QString>

class CClientLink final : public CChat::CClient
{
public:
    /// User-interface thread: lines go to lines, counted in backlog; both must outlive the
    /// link's I/O thread, which the link's destructor joins. Connects with Connect.
    CClientLink(CLinkLines<CChat::CClient>::CPoster &lines, CLineBacklog &backlog);

    /// User-interface thread: releases the backlog and closes, so no callback runs on after
    /// this.
    ~CClientLink() override;

private:
    void OnReceive(const std::vector<char> &payload) override;
    void OnException(const std::exception &e) override;
    void OnError(const boost::system::error_code &error) override;

    CLinkLines<CChat::CClient> m_lines;
};
