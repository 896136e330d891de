#pragma once

// A room key made from its passphrase off the user-interface thread: deriving one takes about a
// tenth of a second and 32 MiB (CChat::CRoomKey::Derive), which would hold the window still.

#include "chat/roomkey.h"
#include "conversation/passphrase.h"

#include <QString>

#include <functional>
#include <optional>
#include <thread>

class QObject;

class CRoomKeyMaker
{
public:
    /// The key, or none with the reason it could not be made.
    using CDone = std::function<void(std::optional<CChat::CRoomKey> key, const QString &failure)>;

    CRoomKeyMaker() = default;
    CRoomKeyMaker(const CRoomKeyMaker &) = delete;
    CRoomKeyMaker &operator=(const CRoomKeyMaker &) = delete;
    /// User-interface thread: waits for a key being made (a tenth of a second at most); its
    /// answer is never given.
    ~CRoomKeyMaker();

    /// User-interface thread: makes the key of passphrase on a thread of its own, wipes the
    /// passphrase, and calls done with it on context's thread, unless context has gone by
    /// then. The thread posts to context, so context lives until this maker has gone (a
    /// context that holds its maker does). One key at a time.
    void Make(CPassphrase passphrase, QObject *context, CDone done);

private:
    std::thread m_thread;
};
