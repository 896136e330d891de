#include "conversation/dlgclient.h"

#include "conversation/dlgcontrols.h"

#include <QLineEdit>
#include <QPushButton>

CDlgClient::CDlgClient(QWidget *parent)
    : CDialog(parent)
{
    using namespace DlgControls;
    m_ok = Button(this, QStringLiteral("OK"), QRect(102, 84, 60, 18), true);
    m_cancel = Button(this, QStringLiteral("キャンセル"), QRect(168, 84, 60, 18), false);
    m_editPort = Edit(this, QRect(180, 24, 48, 18), true);
    m_editHost = Edit(this, QRect(6, 24, 168, 17), false);
    Label(this, QStringLiteral("接続先ホスト名"), QRect(6, 6, 168, 12), false, m_editHost);
    Label(this, QStringLiteral("ポート番号"), QRect(180, 6, 48, 12), false, m_editPort);
    m_editPassphrase = Edit(this, QRect(6, 60, 168, 17), false);
    Label(this, QStringLiteral("合言葉(&P) (空欄なら暗号化しません)"), QRect(6, 46, 222, 12), false,
          m_editPassphrase);
    m_passphraseField = new CPassphraseField(m_editPassphrase);
    Finish(this, 232, 107, {m_ok, m_cancel, m_editPort, m_editHost, m_editPassphrase});
    connect(m_ok, &QPushButton::clicked, this, &CDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CDialog::reject);
    connect(m_editHost, &QLineEdit::textChanged, this, &CDlgClient::LookUpRoom);
    connect(m_editPort, &QLineEdit::textChanged, this, &CDlgClient::LookUpRoom);
}

void CDlgClient::LookUpRoom()
{
    m_passphraseField->LookUp(CPassphraseField::ClientRoom(m_editHost->text(), m_editPort->text()));
}

void CDlgClient::accept()
{
    if (m_passphraseField->Waiting()) {
        m_passphraseField->WhenSettled([this] {
            if (isVisible())
                CDialog::accept();
        });
    } else {
        CDialog::accept();
    }
}

void CDlgClient::DoDataExchange(CDataExchange &dx)
{
    ExchangeText(dx, m_editHost, m_host);
    ExchangeText(dx, m_editPort, m_port);
    ExchangeText(dx, m_editPassphrase, m_passphrase);
    if (dx.m_saveAndValidate && !dx.Failed())
        m_remember = m_passphraseField->Remember();
}
