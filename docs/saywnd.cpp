#include "docs/saywnd.h"

#include "chat/client.h"
#include "docs/chatlines.h"
#include "docs/palaverdocclient.h"
#include "framework/cmdupdates.h"
#include "framework/mdichild.h"
#include "framework/mdiframe.h"
#include "res/resource.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

namespace {
constexpr int kButtonHeight = 30;
constexpr int kEditId = 2;
} // namespace

CSayWnd::CSayWnd(QWidget *parent)
    : CDockablePane(parent)
{
}

bool CSayWnd::OnCreate()
{
    auto *client = new QWidget(this);
    m_wndEdit = new QPlainTextEdit(client);
    m_wndEdit->setObjectName(QStringLiteral("SayEdit%1").arg(kEditId));
    m_wndEdit->setAccessibleName(QStringLiteral("発言する内容"));
    m_wndEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_wndEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_wndEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    m_wndButton = new QPushButton(QStringLiteral("発言"), client);
    m_wndButton->setObjectName(QStringLiteral("SayButton%1").arg(ID_SAY));
    m_wndButton->setFixedHeight(kButtonHeight);
    m_wndButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_wndButton->setEnabled(false);

    // The field takes everything above the button; the button spans the bottom edge.
    auto *layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_wndEdit, 1);
    layout->addWidget(m_wndButton, 0);
    setWidget(client);
    setFocusProxy(m_wndEdit);

    connect(m_wndButton, &QPushButton::clicked, this, &CSayWnd::OnSay);
    CCommandUpdates::Register(this, [this] { OnUpdateSay(); });
    return true;
}

CPalaverDocClient *CSayWnd::GetClientDoc() const
{
    auto *frame = qobject_cast<CMDIFrameWndEx *>(parentWidget());
    if (!frame)
        return nullptr;
    CMDIChildWndEx *child = frame->GetActiveFrame();
    if (!child)
        return nullptr;
    return qobject_cast<CPalaverDocClient *>(child->GetActiveDocument());
}

void CSayWnd::OnSay()
{
    CPalaverDocClient *doc = GetClientDoc();
    if (!doc || !doc->m_spClient)
        return;
    // The field's line breaks go on the wire as carriage return and line feed.
    QString text = m_wndEdit->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    const std::string payload = ChatLines::NarrowText(text.toStdWString());
    doc->m_spClient->Send(payload.data(), payload.size());
}

void CSayWnd::OnUpdateSay()
{
    if (m_wndButton)
        m_wndButton->setEnabled(GetClientDoc() != nullptr);
}
