#include "shell/commands.h"

#include "res/accelerators.h"
#include "res/menus.h"
#include "res/resource.h"
#include "res/strings.h"
#include "res/toolbars.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

#include <algorithm>

namespace {

const char kCommandProperty[] = "palaverCommand";

void CollectTexts(const std::vector<CMenuItem> &items,
                  std::map<int, QString> &texts,
                  std::vector<int> &order)
{
    for (const CMenuItem &item : items) {
        if (item.IsPopup()) {
            CollectTexts(item.m_items, texts, order);
        } else if (!item.m_separator && item.m_id != 0 && !texts.count(item.m_id)) {
            texts[item.m_id] = item.m_text.section(QLatin1Char('\t'), 0, 0);
            order.push_back(item.m_id);
        }
    }
}

} // namespace

CCommandTable::CCommandTable(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    std::vector<int> order;
    CollectTexts(LoadMenu(IDR_MAINFRAME), m_texts, order);
    CollectTexts(LoadMenu(IDR_POPUP_EDIT), m_texts, order);
    // Commands that only a toolbar or a key reaches, and the few that only
    // customisation offers, take their tooltip as their name.
    for (int id : {ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_PRINT, ID_FILE_PRINT_PREVIEW,
                   ID_EDIT_UNDO, ID_EDIT_FIND, ID_EDIT_REPEAT, ID_EDIT_REPLACE, ID_WINDOW_CASCADE,
                   ID_WINDOW_TILE_HORZ, ID_WINDOW_ARRANGE, ID_NEXT_PANE, ID_PREV_PANE}) {
        if (!m_texts.count(id)) {
            m_texts[id] = CommandTip(id);
            order.push_back(id);
        }
    }
    // Placeholders and recent files are no commands of their own.
    for (int id : order) {
        if (id != ID_VIEW_TOOLBAR && (id < ID_FILE_MRU_FIRST || id > ID_FILE_MRU_LAST))
            m_customizable.push_back(id);
    }
}

CCommandTable::~CCommandTable() = default;

QAction *CCommandTable::Action(int id)
{
    auto found = m_actions.find(id);
    if (found != m_actions.end())
        return found->second;

    auto *action = new QAction(this);
    action->setProperty(kCommandProperty, id);
    const QIcon icon = CommandIcon(id);
    if (!icon.isNull())
        action->setIcon(icon);
    auto text = m_texts.find(id);
    action->setText(text != m_texts.end() ? text->second : CommandTip(id));
    QList<QKeySequence> keys;
    for (const CAccel &accel : LoadAccelerators(IDR_MAINFRAME)) {
        if (accel.m_id == id)
            keys.append(accel.m_key);
    }
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    // A command without a string shows an empty message line, not the idle text.
    const QString prompt = CommandPrompt(id);
    action->setStatusTip(prompt.isEmpty() ? QStringLiteral(" ") : prompt);
    const QString tip = CommandTip(id);
    if (!tip.isEmpty())
        action->setToolTip(tip);
    m_window->addAction(action);
    m_actions.emplace(id, action);
    return action;
}

int CCommandTable::CommandId(const QAction *action)
{
    return action ? action->property(kCommandProperty).toInt() : 0;
}

void CCommandTable::OnCommand(int id, std::function<void()> handler)
{
    connect(Action(id), &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
}

void CCommandTable::OnUpdate(int id, std::function<void(QAction *)> update)
{
    m_updates.emplace_back(id, std::move(update));
}

void CCommandTable::UpdateAll()
{
    for (auto &[id, update] : m_updates)
        update(Action(id));
}

void CCommandTable::FillMenu(QMenu *menu, const CMenuItem &popup, const Filler &fill)
{
    for (const CMenuItem &item : popup.m_items) {
        if (fill && fill(menu, item))
            continue;
        if (item.m_separator) {
            menu->addSeparator();
        } else if (item.IsPopup()) {
            QMenu *sub = menu->addMenu(item.m_text);
            FillMenu(sub, item, fill);
        } else {
            QAction *action = Action(item.m_id);
            menu->addAction(action);
            if (item.m_grayed)
                action->setEnabled(false);
        }
    }
}
