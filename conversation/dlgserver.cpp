#include "conversation/dlgserver.h"

#include "conversation/dlgcontrols.h"

#include <QLineEdit>
#include <QPushButton>

CDlgServer::CDlgServer(QWidget *parent)
    : CDialog(parent)
{
    using namespace DlgControls;
    m_ok = Button(this, QStringLiteral("OK"), QRect(12, 30, 60, 18), true);
    m_cancel = Button(this, QStringLiteral("キャンセル"), QRect(78, 30, 60, 18), false);
    m_editPort = Edit(this, QRect(60, 6, 54, 18), true);
    Label(this, QStringLiteral("ポート番号"), QRect(6, 6, 48, 18), true, m_editPort);
    Finish(this, 142, 53, {m_ok, m_cancel, m_editPort});
    connect(m_ok, &QPushButton::clicked, this, &CDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CDialog::reject);
}

void CDlgServer::DoDataExchange(CDataExchange &dx)
{
    ExchangeText(dx, m_editPort, m_port);
}
