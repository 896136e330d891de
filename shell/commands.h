#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <vector>

struct CMenuItem;
class QAction;
class QMenu;
class QWidget;

/// One QAction per command identifier, made from the resources: the menu text
/// (before its tab), the shortcuts of accelerator table 128, the status prompt
/// and tooltip of the string table and the command's image. Menus, toolbars,
/// shortcuts and customisation share these actions. User-interface thread only.
class CCommandTable : public QObject
{
    Q_OBJECT

public:
    /// The actions' shortcuts act while window (the main frame) is active.
    explicit CCommandTable(QWidget *window);
    ~CCommandTable() override;

    /// The action of command id, made on first use.
    QAction *Action(int id);
    /// The command id of action, or 0 when it is none of ours.
    static int CommandId(const QAction *action);

    /// What the command does when triggered.
    void OnCommand(int id, std::function<void()> handler);
    /// How the command's state is refreshed while idle (enabled, checked).
    void OnUpdate(int id, std::function<void(QAction *)> update);
    /// Runs every update handler now.
    void UpdateAll();

    /// Every command that can be put on a toolbar, in menu order, then the rest.
    const std::vector<int> &CustomizableCommands() const { return m_customizable; }

    /// Fills menu with the entries of popup. fill is asked first for each entry and
    /// may take it over (placeholders); it returns true when it did.
    using Filler = std::function<bool(QMenu *menu, const CMenuItem &item)>;
    void FillMenu(QMenu *menu, const CMenuItem &popup, const Filler &fill = {});

private:
    QWidget *m_window;
    std::map<int, QAction *> m_actions;
    std::map<int, QString> m_texts;
    std::vector<std::pair<int, std::function<void(QAction *)>>> m_updates;
    std::vector<int> m_customizable;
};
