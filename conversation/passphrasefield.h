#pragma once

// The passphrase field of the connection dialogs and what the secret store keeps of it: a
// room's passphrase is kept under the room's name (a server's port, a client's host and
// port), the field is filled from it for a room the store knows, and what the user confirmed
// is kept again, or dropped when the field was emptied. User-interface thread only.

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class CPalaverDoc;
class CPassphrase;
class QLineEdit;

class CPassphraseField : public QObject
{
    Q_OBJECT

public:
    /// What the confirmed field asks of the store.
    enum class ERemember {
        Nothing, // it holds what the store has for the room, or is empty for an unknown room
        Write,   // a passphrase the store does not have for the room
        Forget,  // emptied for a room the store has a passphrase of
    };

    /// How long OK waits for the store to answer for the room in the dialog; then it goes on
    /// without.
    static constexpr std::chrono::milliseconds kReadWait{2000};

    /// The names the store keeps a server's and a client's passphrase under.
    static QString ServerRoom(std::uint16_t port);
    static QString ClientRoom(const QString &host, const QString &port);

    /// Makes edit a password field (echo hidden); the helper goes with edit.
    explicit CPassphraseField(QLineEdit *edit);

    /// The dialog now names room (empty: none): asks the store for its passphrase, to fill the
    /// field with while the user has typed nothing into it and it is empty (or holds what the
    /// store filled in). A passphrase filled for another room leaves the field.
    void LookUp(const QString &room);
    /// Whether OK is to wait for the store's answer: it is under way, asked less than
    /// kReadWait ago, and would fill the field.
    bool Waiting() const;
    /// Calls then once the store has answered or kReadWait has passed (at once when not
    /// Waiting); a later call replaces an earlier one.
    void WhenSettled(std::function<void()> then);

    const QString &Room() const { return m_room; }
    /// What the field's text asks of the store now.
    ERemember Remember() const;

private:
    bool Fillable() const;
    void Settle();

    QLineEdit *m_edit;
    QString m_room;
    // Counts the lookups, so that an answer for an earlier room is dropped.
    std::uint64_t m_lookup = 0;
    bool m_pending = false;
    bool m_typed = false;
    bool m_filled = false;
    std::optional<QString> m_stored;
    QTimer m_deadline;
    std::function<void()> m_then;
};

/// User-interface thread: does what remember asks for passphrase under room. A passphrase that
/// the store cannot keep (no secret service runs) is said in doc's window, once per run.
void RememberPassphrase(CPalaverDoc &doc,
                        const QString &room,
                        CPassphraseField::ERemember remember,
                        const CPassphrase &passphrase);
