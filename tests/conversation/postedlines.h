#pragma once

// The user-interface side of a chat document's link, for the links' tests: takes the lines
// as the chat document does, each one delivered shown at once.

#include "lines/linebacklog.h"
#include "quoin/message.h"

#include <QString>
#include <QStringList>

#include <list>

namespace PalaverTest {

class CPostedLines : public Quoin::CQPostMessageToUIThread<QString>
{
public:
    explicit CPostedLines(CLineBacklog &backlog)
        : m_backlog(backlog)
    {
    }

    void OnMessages(std::list<QString> &lines) override
    {
        for (const QString &line : lines)
            m_lines.append(line);
        for (const QString &line : lines)
            m_backlog.Shown(CLineBacklog::Size(std::size_t(line.size())));
    }

    CLineBacklog &m_backlog;
    QStringList m_lines;
};

} // namespace PalaverTest
