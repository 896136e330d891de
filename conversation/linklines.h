#pragma once

// The network side of a chat document, as its two links share it: every line a network
// callback makes goes, finished, to the user-interface thread through the document's poster,
// counted in the document's backlog on the way (see CLinkBrake), so that a peer whose lines
// pile up while the window is behind is read no more until it has caught up.

#include "lines/linkbrake.h"
#include "quoin/message.h"

#include <QString>

#include <cstddef>

template<typename Network> class CLinkLines : public CLinkBrake<Network>
{
public:
    using CPoster = Quoin::CQPostMessageToUIThread<QString>;
    using typename CLinkBrake<Network>::CFrom;

    /// User-interface thread: network's lines go to lines, counted in backlog; both must
    /// outlive network's I/O thread (the owner calls Shut before they go away).
    CLinkLines(Network &network, CPoster &lines, CLineBacklog &backlog)
        : CLinkBrake<Network>(network, backlog)
        , m_lines(lines)
    {
    }

    /// I/O thread, from a callback: posts one finished line from `from`.
    void Post(const QString &line, CFrom from = {})
    {
        this->Admit(CLineBacklog::Size(std::size_t(line.size())), from);
        m_lines.Post(line);
    }

private:
    CPoster &m_lines;
};
