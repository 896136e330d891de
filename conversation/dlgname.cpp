#include "conversation/dlgname.h"

#include "conversation/dlgcontrols.h"

#include <QLineEdit>
#include <QPushButton>

CDlgName::CDlgName(QWidget *parent)
    : CDialog(parent)
{
    using namespace DlgControls;
    m_editName = Edit(this, QRect(6, 24, 168, 17), false);
    m_ok = Button(this, QStringLiteral("OK"), QRect(48, 48, 60, 18), true);
    m_cancel = Button(this, QStringLiteral("キャンセル"), QRect(114, 48, 60, 18), false);
    Label(this, QStringLiteral("発言の前に付ける名前 (空欄なら付けません)"), QRect(6, 6, 168, 12),
          false, m_editName);
    Finish(this, 180, 71, {m_editName, m_ok, m_cancel});
    setWindowTitle(QStringLiteral("表示名"));
    connect(m_ok, &QPushButton::clicked, this, &CDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CDialog::reject);
}

void CDlgName::DoDataExchange(CDataExchange &dx)
{
    ExchangeText(dx, m_editName, m_name);
}
