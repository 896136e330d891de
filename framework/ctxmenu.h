#pragma once

#include <QString>
#include <QStringList>

/// The context menus the application registers by name at start-up, so that
/// views find theirs and customisation can list them. User-interface thread only.
class CContextMenuManager
{
public:
    static void AddMenu(const QString &name, int menuId);
    /// The menu registered under name, or 0.
    static int GetMenuByName(const QString &name);
    static QStringList GetMenuNames();
};
