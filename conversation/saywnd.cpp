#include "conversation/saywnd.h"

#include "chat/client.h"
#include "conversation/dlgname.h"
#include "conversation/palaverdocclient.h"
#include "framework/cmdupdates.h"
#include "framework/mdichild.h"
#include "framework/mdiframe.h"
#include "lines/chatlines.h"
#include "res/resource.h"
#include "res/settings.h"

#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include <memory>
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
    m_wndEdit->setTabChangesFocus(true);
    m_wndEdit->installEventFilter(this);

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

    m_wndEdit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_wndEdit, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const std::unique_ptr<QMenu> menu(CreateEditMenu());
        menu->exec(m_wndEdit->viewport()->mapToGlobal(pos));
    });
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
    const QString message = Message(Settings::DisplayName(), FieldText());
    const std::string payload = ChatLines::NarrowText(message.toStdWString());
    if (payload.empty())
        return;
    doc->m_spClient->Send(payload.data(), payload.size());
    emit Said(message);
}

QString CSayWnd::Message(const QString &name, const QString &text)
{
    QString message = name.isEmpty() ? text : name + QLatin1String(": ") + text;
    message.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return message;
}

std::string CSayWnd::Payload(const QString &name, const QString &text)
{
    return ChatLines::NarrowText(Message(name, text).toStdWString());
}

// The plain-text form would turn no-break spaces into spaces and line separators into line
// breaks: the blocks' own text keeps them.
QString CSayWnd::FieldText() const
{
    QString text;
    for (QTextBlock block = m_wndEdit->document()->begin(); block.isValid(); block = block.next()) {
        if (block != m_wndEdit->document()->begin())
            text += QLatin1Char('\n');
        text += block.text();
    }
    return text;
}

// Ctrl+Enter sends. Shift+Enter breaks the line as Enter does: the field would otherwise put
// a line separator there, which goes out as a character of its own.
bool CSayWnd::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_wndEdit && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers modifiers =
            key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (modifiers == Qt::ControlModifier) {
                OnSay();
                return true;
            }
            if (modifiers == Qt::NoModifier && (key->modifiers() & Qt::ShiftModifier)) {
                m_wndEdit->textCursor().insertBlock();
                m_wndEdit->ensureCursorVisible();
                return true;
            }
        }
    }
    return CDockablePane::eventFilter(watched, event);
}

void CSayWnd::OnDisplayName()
{
    CDlgName dlg(this);
    dlg.m_name = Settings::DisplayName();
    if (dlg.DoModal() == IDOK)
        Settings::SetDisplayName(dlg.m_name);
}

QMenu *CSayWnd::CreateEditMenu()
{
    QMenu *menu = m_wndEdit->createStandardContextMenu();
    menu->addSeparator();
    QAction *name = menu->addAction(QStringLiteral("表示名(&N)..."));
    name->setObjectName(QStringLiteral("DisplayName"));
    connect(name, &QAction::triggered, this, &CSayWnd::OnDisplayName);
    return menu;
}

void CSayWnd::OnUpdateSay()
{
    if (m_wndButton)
        m_wndButton->setEnabled(GetClientDoc() != nullptr);
}
