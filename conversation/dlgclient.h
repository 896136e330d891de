#pragma once

#include "conversation/passphrasefield.h"
#include "framework/dialog.h"

class QLineEdit;
class QPushButton;

/// Asks for the host and port a new client window connects to, and the room's passphrase, if
/// any.
class CDlgClient : public CDialog
{
    Q_OBJECT

public:
    explicit CDlgClient(QWidget *parent = nullptr);

    QString m_host;
    QString m_port;
    /// The room's passphrase; empty: none, the connection speaks without encryption.
    QString m_passphrase;
    /// After OK: what the secret store is to do with m_passphrase under Passphrase().Room().
    CPassphraseField::ERemember m_remember = CPassphraseField::ERemember::Nothing;

    QLineEdit *HostEdit() const { return m_editHost; }
    QLineEdit *PortEdit() const { return m_editPort; }
    QLineEdit *PassphraseEdit() const { return m_editPassphrase; }
    CPassphraseField &Passphrase() const { return *m_passphraseField; }

    /// OK waits, a little, for the secret store's passphrase of the host and port's room.
    void accept() override;

protected:
    void DoDataExchange(CDataExchange &dx) override;

private:
    void LookUpRoom();

    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLineEdit *m_editPort;
    QLineEdit *m_editHost;
    QLineEdit *m_editPassphrase;
    CPassphraseField *m_passphraseField;
};
