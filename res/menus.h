#pragma once

// Menus as data: the menu bar of the main frame and chat windows, and the two
// context menus. The shell builds its QMenus and QActions from these items.

#include <QString>

#include <vector>

/// One menu entry: a command, a separator, or a popup holding further entries.
/// Texts keep their '&' access markers and, where a shortcut exists, a tab
/// followed by the key's name.
struct CMenuItem
{
    int m_id = 0; // command identifier; 0 for separators and popups
    QString m_text;
    bool m_separator = false;
    bool m_grayed = false; // shown disabled (the recent-file placeholder)
    std::vector<CMenuItem> m_items;

    /// Any thread.
    bool IsPopup() const { return !m_separator && m_id == 0; }
};

/// Any thread. The top-level entries of menu `id` (IDR_MAINFRAME, IDR_POPUP_EDIT,
/// IDR_POPUP_EXPLORER); empty for any other identifier. The data lives as long as
/// the program.
const std::vector<CMenuItem> &LoadMenu(int id);
