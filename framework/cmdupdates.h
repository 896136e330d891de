#pragma once

#include <QObject>

#include <functional>

/// Command-state updates while idle: every handler registered here runs when the
/// user-interface thread's event loop is about to wait, and on activation
/// changes. Handlers are cheap state queries (enable this button or not).
/// User-interface thread only.
class CCommandUpdates : public QObject
{
    Q_OBJECT

public:
    /// Registers handler for the life of context.
    static void Register(QObject *context, std::function<void()> handler);
    /// Runs every handler now.
    static void UpdateAll();

signals:
    void Update();

private:
    CCommandUpdates();
    static CCommandUpdates &Instance();
    bool m_updating = false;
};
