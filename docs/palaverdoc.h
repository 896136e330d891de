#pragma once

#include "docs/linebacklog.h"
#include "quoin/message.h"
#include "shell/framework/richedit.h"

#include <QString>

#include <cstddef>
#include <list>

class CPalaverView;

/// The base of the two chat documents. Network callbacks post finished lines
/// from their I/O threads; the lines arrive here in batches on the user-interface
/// thread and are appended to the chat view.
class CPalaverDoc : public CRichEditDoc, public Quoin::CQPostMessageToUIThread<QString>
{
    Q_OBJECT

public:
    CPalaverDoc();
    ~CPalaverDoc() override;

    /// User-interface thread: a new item for a picture pasted into the view.
    std::unique_ptr<CRichEditCntrItem> CreateClientItem(const QImage &image) override;

    CPalaverView *GetView() const;

    /// Most lines inserted in one turn of the event loop; the rest wait, in order,
    /// for the next turns, so a flood of lines never blocks the loop for long.
    static constexpr std::size_t kLinesPerTurn = 500;
    /// Most lines posted and not yet shown (about a second of a flood): the network
    /// object's I/O thread then waits before it posts the next one.
    static constexpr std::size_t kMaxWaitingLines = 50000;

    /// Any thread: the count of lines posted and not yet shown, which the network
    /// object's I/O thread passes before each line it posts.
    CLineBacklog &Backlog() { return m_backlog; }

protected:
    /// User-interface thread: each line, preceded by a line break, replaces the
    /// view's selection, at most kLinesPerTurn lines per turn of the event loop
    /// after every line still waiting from earlier deliveries; lines that find no
    /// view when their turn comes are dropped.
    void OnMessages(std::list<QString> &lines) override;

private:
    void DoInsertWaiting();

    CLineBacklog m_backlog{kMaxWaitingLines};
    // Lines delivered but not yet inserted, oldest first.
    std::list<QString> m_waiting;
    bool m_insertPosted = false;
};
