#include "framework/cmdupdates.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>

CCommandUpdates::CCommandUpdates()
{
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &CCommandUpdates::UpdateAll);
}

CCommandUpdates &CCommandUpdates::Instance()
{
    // Owned by the application object, so it goes with it, before the statics.
    static QPointer<CCommandUpdates> instance;
    if (!instance) {
        instance = new CCommandUpdates;
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

void CCommandUpdates::Register(QObject *context, std::function<void()> handler)
{
    connect(&Instance(), &CCommandUpdates::Update, context, std::move(handler));
}

void CCommandUpdates::UpdateAll()
{
    CCommandUpdates &hub = Instance();
    if (hub.m_updating)
        return;
    hub.m_updating = true;
    emit hub.Update();
    hub.m_updating = false;
}
