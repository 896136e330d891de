#include "framework/ctxmenu.h"

#include <vector>

namespace {

struct CRegistered
{
    QString m_name;
    int m_menuId;
};

std::vector<CRegistered> &Registry()
{
    static std::vector<CRegistered> registry;
    return registry;
}

} // namespace

void CContextMenuManager::AddMenu(const QString &name, int menuId)
{
    for (CRegistered &entry : Registry()) {
        if (entry.m_name == name) {
            entry.m_menuId = menuId;
            return;
        }
    }
    Registry().push_back({name, menuId});
}

int CContextMenuManager::GetMenuByName(const QString &name)
{
    for (const CRegistered &entry : Registry()) {
        if (entry.m_name == name)
            return entry.m_menuId;
    }
    return 0;
}

QStringList CContextMenuManager::GetMenuNames()
{
    QStringList names;
    for (const CRegistered &entry : Registry())
        names.append(entry.m_name);
    return names;
}
