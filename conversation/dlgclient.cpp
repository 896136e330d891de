#include "conversation/dlgclient.h"

#include "conversation/dlgcontrols.h"

#include <QLineEdit>
#include <QPushButton>

CDlgClient::CDlgClient(QWidget *parent)
    : CDialog(parent)
{
    using namespace DlgControls;
    m_ok = Button(this, QStringLiteral("OK"), QRect(102, 48, 60, 18), true);
    m_cancel = Button(this, QStringLiteral("キャンセル"), QRect(168, 48, 60, 18), false);
    m_editPort = Edit(this, QRect(180, 24, 48, 18), true);
    m_editHost = Edit(this, QRect(6, 24, 168, 17), false);
    Label(this, QStringLiteral("接続先ホスト名"), QRect(6, 6, 168, 12), false, m_editHost);
    Label(this, QStringLiteral("ポート番号"), QRect(180, 6, 48, 12), false, m_editPort);
    Finish(this, 232, 71, {m_ok, m_cancel, m_editPort, m_editHost});
    connect(m_ok, &QPushButton::clicked, this, &CDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CDialog::reject);
}

void CDlgClient::DoDataExchange(CDataExchange &dx)
{
    ExchangeText(dx, m_editHost, m_host);
    ExchangeText(dx, m_editPort, m_port);
}
