#include "res/toolbars.h"

#include "res/icons.h"
#include "res/resource.h"

#include <algorithm>

namespace {

const std::vector<int> StandardButtons = {
    ID_FILE_NEW,  ID_FILE_OPEN,  ID_FILE_SAVE, ID_SEPARATOR,  ID_EDIT_CUT,
    ID_EDIT_COPY, ID_EDIT_PASTE, ID_SEPARATOR, ID_FILE_PRINT, ID_APP_ABOUT,
};

const std::vector<int> MenuImageButtons = {
    ID_WINDOW_MANAGER,      ID_SEPARATOR,
    ID_WINDOW_CASCADE,      ID_WINDOW_TILE_HORZ,
    ID_TOOLS_MACRO,         ID_SORTING_SORTALPHABETIC,
    ID_SORTING_SORTBYTYPE,  ID_SORTING_SORTBYACCESS,
    ID_SORTING_GROUPBYTYPE,
};

} // namespace

const std::vector<int> &LoadToolBar(int id)
{
    static const std::vector<int> none;
    switch (id) {
    case IDR_MAINFRAME:
    case IDR_MAINFRAME_256:
        return StandardButtons;
    case IDR_MENU_IMAGES:
        return MenuImageButtons;
    default:
        return none;
    }
}

int ToolBarImageIndex(int toolBarId, int id)
{
    if (id == ID_SEPARATOR)
        return -1;
    const std::vector<int> &buttons = LoadToolBar(toolBarId);
    const auto it = std::find(buttons.begin(), buttons.end(), id);
    if (it == buttons.end())
        return -1;
    return int(
        std::count_if(buttons.begin(), it, [](int button) { return button != ID_SEPARATOR; }));
}

QIcon CommandIcon(int id, bool highColour)
{
    struct CSource
    {
        int m_toolBar;
        int m_bitmap;
    };
    const CSource sources[] = {
        {IDR_MAINFRAME, highColour ? IDR_MAINFRAME_256 : IDR_MAINFRAME},
        {IDR_MENU_IMAGES, highColour ? IDB_MENU_IMAGES_24 : IDR_MENU_IMAGES},
    };
    for (const CSource &source : sources) {
        const int index = ToolBarImageIndex(source.m_toolBar, id);
        if (index >= 0)
            return BitmapIcon(source.m_bitmap, index);
    }
    return QIcon();
}
