#include "conversation/roomkeymaker.h"

#include <QMetaObject>
#include <QObject>

#include <exception>
#include <utility>

CRoomKeyMaker::~CRoomKeyMaker()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CRoomKeyMaker::Make(CPassphrase passphrase, QObject *context, CDone done)
{
    if (m_thread.joinable())
        m_thread.join();
    m_thread = std::thread(
        [passphrase = std::move(passphrase), context, done = std::move(done)]() mutable {
            std::optional<CChat::CRoomKey> key;
            QString failure;
            try {
                key = CChat::CRoomKey::Derive(passphrase.Utf8());
            } catch (const std::exception &e) {
                failure = QString::fromLocal8Bit(e.what());
            }
            passphrase.Wipe();
            // A posted call to an object that goes first is dropped with it.
            QMetaObject::invokeMethod(
                context,
                [key = std::move(key), failure, done = std::move(done)]() mutable {
                    done(std::move(key), failure);
                },
                Qt::QueuedConnection);
        });
}
