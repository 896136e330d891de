#include "conversation/passphrasefield.h"

#include "conversation/palaverdoc.h"
#include "conversation/passphrase.h"
#include "framework/secretstore.h"

#include <QLineEdit>

#include <utility>

namespace {

// The window of this run that has said that passphrases are not kept.
bool s_notKeptSaid = false;

} // namespace

QString CPassphraseField::ServerRoom(std::uint16_t port)
{
    return QStringLiteral("server/%1").arg(port);
}

QString CPassphraseField::ClientRoom(const QString &host, const QString &port)
{
    if (host.isEmpty() || port.isEmpty())
        return {};
    return QStringLiteral("client/%1:%2").arg(host, port);
}

CPassphraseField::CPassphraseField(QLineEdit *edit)
    : QObject(edit)
    , m_edit(edit)
{
    m_edit->setEchoMode(QLineEdit::Password);
    // Only what the user types is theirs; what the store filled in may go again.
    connect(m_edit, &QLineEdit::textEdited, this, [this] {
        m_typed = true;
        m_filled = false;
    });
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        m_pending = false;
        Settle();
    });
}

void CPassphraseField::LookUp(const QString &room)
{
    if (room == m_room)
        return;
    m_room = room;
    ++m_lookup;
    m_stored.reset();
    if (m_filled) {
        m_edit->clear();
        m_filled = false;
    }
    m_pending = false;
    m_deadline.stop();
    if (room.isEmpty()) {
        Settle();
        return;
    }
    m_pending = true;
    m_deadline.start(kReadWait);
    const std::uint64_t lookup = m_lookup;
    CSecretStore::Read(room, this,
                       [this, lookup](CSecretStore::ERead result, const QString &secret) {
                           if (lookup != m_lookup || !m_pending)
                               return;
                           m_pending = false;
                           m_deadline.stop();
                           if (result == CSecretStore::ERead::Found) {
                               m_stored = secret;
                               if (Fillable()) {
                                   m_edit->setText(secret);
                                   m_filled = true;
                               }
                           }
                           Settle();
                       });
}

bool CPassphraseField::Fillable() const
{
    return !m_typed && (m_filled || m_edit->text().isEmpty());
}

bool CPassphraseField::Waiting() const
{
    return m_pending && Fillable();
}

void CPassphraseField::WhenSettled(std::function<void()> then)
{
    m_then = std::move(then);
    if (!Waiting())
        Settle();
}

void CPassphraseField::Settle()
{
    if (std::function<void()> then = std::exchange(m_then, nullptr))
        then();
}

CPassphraseField::ERemember CPassphraseField::Remember() const
{
    const QString text = m_edit->text();
    if (text.isEmpty())
        return m_stored ? ERemember::Forget : ERemember::Nothing;
    return m_stored && *m_stored == text ? ERemember::Nothing : ERemember::Write;
}

void RememberPassphrase(CPalaverDoc &doc,
                        const QString &room,
                        CPassphraseField::ERemember remember,
                        const CPassphrase &passphrase)
{
    if (room.isEmpty())
        return;
    switch (remember) {
    case CPassphraseField::ERemember::Nothing:
        return;
    case CPassphraseField::ERemember::Forget:
        CSecretStore::Forget(room, &doc, [](bool) {});
        return;
    case CPassphraseField::ERemember::Write:
        break;
    }
    CSecretStore::Write(room, passphrase.Text(), &doc, [&doc](bool stored) {
        if (stored || std::exchange(s_notKeptSaid, true))
            return;
        doc.PostOwnLine(QStringLiteral("合言葉は記憶されません (この環境ではデスクトップの秘密の"
                                       "保管サービスを使えません)。"));
    });
}
