#include "conversation/palaverview.h"

#include "conversation/palaverdocclient.h"
#include "framework/ctxmenu.h"
#include "framework/editstate.h"
#include "res/menus.h"
#include "res/resource.h"
#include "res/strings.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QMenu>

namespace {

// The text of command id on the menus of menu, with its '&' marker; null when none has it.
QString MenuText(const std::vector<CMenuItem> &menu, int id)
{
    for (const CMenuItem &item : menu) {
        if (!item.m_separator && item.m_id == id)
            return item.m_text.section(QLatin1Char('\t'), 0, 0);
        if (item.IsPopup()) {
            const QString text = MenuText(item.m_items, id);
            if (!text.isNull())
                return text;
        }
    }
    return {};
}

} // namespace

CPalaverView::CPalaverView(QWidget *parent)
    : CRichEditView(parent)
{
    setFont(ConversationFont(font()));
}

QFont CPalaverView::ConversationFont(const QFont &base)
{
    // Monospaced families that draw Latin and Japanese alike, so that one font's metrics
    // serve every line whatever its script.
    static const char *const kFamilies[] = {"Noto Sans Mono CJK JP",
                                            "Noto Sans Mono CJK SC",
                                            "Source Han Mono",
                                            "IPAGothic",
                                            "VL Gothic",
                                            "TakaoGothic"};
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const char *family : kFamilies) {
        if (QFontDatabase::hasFamily(QLatin1String(family))) {
            font.setFamilies({QLatin1String(family)});
            break;
        }
    }
    font.setStyleHint(QFont::Monospace);
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF());
    return font;
}

void CPalaverView::OnInitialUpdate()
{
    CRichEditView::OnInitialUpdate();
    // A screen reader names the conversation after its window.
    if (CDocument *doc = CView::GetDocument()) {
        const auto name = [this](const QString &title) {
            setAccessibleName(QStringLiteral("会話 %1").arg(title));
        };
        name(doc->GetTitle());
        connect(doc, &CDocument::TitleChanged, this, name);
    }
}

QMenu *CPalaverView::CreateEditMenu(QWidget *parent)
{
    // The menu the application registered as "編集"; the edit menu itself without one.
    const int id = CContextMenuManager::GetMenuByName(LoadString(IDS_EDIT_MENU));
    const std::vector<CMenuItem> &menu = LoadMenu(id ? id : IDR_POPUP_EDIT);
    auto *popup = new QMenu(parent);
    if (menu.empty())
        return popup;
    popup->setTitle(menu.front().m_text);
    for (const CMenuItem &item : menu.front().m_items) {
        if (item.m_separator) {
            popup->addSeparator();
            continue;
        }
        // The key after the tab is shown by the action's shortcut text.
        const QStringList parts = item.m_text.split(QLatin1Char('\t'));
        QAction *action = popup->addAction(parts.value(0));
        if (parts.size() > 1)
            action->setShortcut(QKeySequence(parts.value(1)));
        action->setShortcutVisibleInContextMenu(true);
        action->setData(item.m_id);
        switch (item.m_id) {
        case ID_EDIT_CUT:
            action->setEnabled(CanTakeSelection(this, true));
            connect(action, &QAction::triggered, this, &QPlainTextEdit::cut);
            break;
        case ID_EDIT_COPY:
            action->setEnabled(CanTakeSelection(this, false));
            connect(action, &QAction::triggered, this, &QPlainTextEdit::copy);
            break;
        case ID_EDIT_PASTE:
            action->setEnabled(CanPasteInto(this));
            connect(action, &QAction::triggered, this, &QPlainTextEdit::paste);
            break;
        case ID_EDIT_SELECT_ALL:
            connect(action, &QAction::triggered, this, &QPlainTextEdit::selectAll);
            break;
        default:
            break;
        }
    }
    return popup;
}

QMenu *CPalaverView::CreateContextMenu(QWidget *parent)
{
    QMenu *popup = CreateEditMenu(parent);
    auto *client = qobject_cast<CPalaverDocClient *>(CView::GetDocument());
    if (!client)
        return popup;
    popup->addSeparator();
    QAction *action = popup->addAction(MenuText(LoadMenu(IDR_MAINFRAME), ID_FILE_RECONNECT));
    action->setData(ID_FILE_RECONNECT);
    action->setEnabled(client->CanReconnect());
    connect(action, &QAction::triggered, client, &CPalaverDocClient::Reconnect);
    return popup;
}

void CPalaverView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = CreateContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}
