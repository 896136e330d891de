#include "conversation/dlgserver.h"

#include "conversation/dlgcontrols.h"

#include <QLineEdit>
#include <QPushButton>

CDlgServer::CDlgServer(QWidget *parent)
    : CDialog(parent)
{
    using namespace DlgControls;
    m_ok = Button(this, QStringLiteral("OK"), QRect(12, 54, 60, 18), true);
    m_cancel = Button(this, QStringLiteral("キャンセル"), QRect(78, 54, 60, 18), false);
    m_editPort = Edit(this, QRect(60, 6, 54, 18), true);
    Label(this, QStringLiteral("ポート番号"), QRect(6, 6, 48, 18), true, m_editPort);
    m_editPassphrase = Edit(this, QRect(60, 30, 76, 18), false);
    Label(this, QStringLiteral("合言葉(&P)"), QRect(6, 30, 48, 18), true, m_editPassphrase);
    m_passphraseField = new CPassphraseField(m_editPassphrase);
    Finish(this, 142, 77, {m_ok, m_cancel, m_editPort, m_editPassphrase});
    connect(m_ok, &QPushButton::clicked, this, &CDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CDialog::reject);
    connect(m_editPort, &QLineEdit::textChanged, this, [this](const QString &text) {
        bool ok = false;
        const uint port = text.toUInt(&ok, 10);
        // The room of the port the server will listen on: the low 16 bits of the field.
        m_passphraseField->LookUp(ok ? CPassphraseField::ServerRoom(std::uint16_t(port & 0xFFFFu))
                                     : QString());
    });
}

void CDlgServer::accept()
{
    if (m_passphraseField->Waiting())
        m_passphraseField->WhenSettled([this] {
            if (isVisible())
                CDialog::accept();
        });
    else
        CDialog::accept();
}

void CDlgServer::DoDataExchange(CDataExchange &dx)
{
    ExchangeText(dx, m_editPort, m_port);
    ExchangeText(dx, m_editPassphrase, m_passphrase);
    if (dx.m_saveAndValidate && !dx.Failed())
        m_remember = m_passphraseField->Remember();
}
