#pragma once

// Counts the posters' wake-up events as the main thread's event loop dispatches them; the quoin
// tests and bench/bench_poster share it.

#include "quoin/eventtype.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace PalaverTest {

class CWakeUpCounter final : public QObject
{
public:
    CWakeUpCounter()
        : m_type(Quoin::RegisterEventType(
              QStringLiteral("class Quoin::CQPostSignalToUIThread Message")))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    ~CWakeUpCounter() override { QCoreApplication::instance()->removeEventFilter(this); }

    int Count() const { return m_count; }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == m_type)
            ++m_count;
        return QObject::eventFilter(watched, event);
    }

private:
    const QEvent::Type m_type;
    int m_count = 0;
};

} // namespace PalaverTest
