#include "shell/framework/cmdui.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>

CCmdUI::CCmdUI()
{
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &CCmdUI::UpdateAll);
}

CCmdUI &CCmdUI::Instance()
{
    // Owned by the application object, so it goes with it, before the statics.
    static QPointer<CCmdUI> instance;
    if (!instance) {
        instance = new CCmdUI;
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

void CCmdUI::Register(QObject *context, std::function<void()> handler)
{
    connect(&Instance(), &CCmdUI::Update, context, std::move(handler));
}

void CCmdUI::UpdateAll()
{
    CCmdUI &hub = Instance();
    if (hub.m_updating)
        return;
    hub.m_updating = true;
    emit hub.Update();
    hub.m_updating = false;
}
