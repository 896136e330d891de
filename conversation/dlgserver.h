#pragma once

#include "conversation/passphrasefield.h"
#include "framework/dialog.h"

class QLineEdit;
class QPushButton;

/// Asks for the port a new server window listens on, and its room's passphrase, if any.
class CDlgServer : public CDialog
{
    Q_OBJECT

public:
    explicit CDlgServer(QWidget *parent = nullptr);

    /// The port as the user typed it; the caller presets it.
    quint32 m_port;
    /// The room's passphrase; empty: none, the room speaks without encryption.
    QString m_passphrase;
    /// After OK: what the secret store is to do with m_passphrase under Passphrase().Room().
    CPassphraseField::ERemember m_remember = CPassphraseField::ERemember::Nothing;

    QLineEdit *PortEdit() const { return m_editPort; }
    QLineEdit *PassphraseEdit() const { return m_editPassphrase; }
    CPassphraseField &Passphrase() const { return *m_passphraseField; }

    /// OK waits, a little, for the secret store's passphrase of the port's room.
    void accept() override;

protected:
    void DoDataExchange(CDataExchange &dx) override;

private:
    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLineEdit *m_editPort;
    QLineEdit *m_editPassphrase;
    CPassphraseField *m_passphraseField;
};
