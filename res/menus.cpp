#include "res/menus.h"

#include "res/resource.h"

namespace {

CMenuItem Item(int id, const char *text)
{
    CMenuItem item;
    item.m_id = id;
    item.m_text = QString::fromUtf8(text);
    return item;
}

CMenuItem Grayed(int id, const char *text)
{
    CMenuItem item = Item(id, text);
    item.m_grayed = true;
    return item;
}

CMenuItem Separator()
{
    CMenuItem item;
    item.m_separator = true;
    return item;
}

CMenuItem Popup(const char *text, std::vector<CMenuItem> items)
{
    CMenuItem item;
    item.m_text = QString::fromUtf8(text);
    item.m_items = std::move(items);
    return item;
}

std::vector<CMenuItem> MainFrameMenu()
{
    return {
        Popup("ファイル(&F)",
              {
                  Item(ID_FILE_NEW, "新規作成(&N)\tCtrl+N"),
                  Item(ID_FILE_OPEN, "開く(&O)...\tCtrl+O"),
                  Item(ID_FILE_CLOSE, "閉じる(&C)"),
                  Separator(),
                  Item(ID_FILE_PRINT_SETUP, "プリンタの設定(&R)..."),
                  Separator(),
                  // Replaced by the recent-file list once it holds an entry.
                  Grayed(ID_FILE_MRU_FILE1, "最近使ったファイル"),
                  Separator(),
                  Item(ID_APP_EXIT, "アプリケーションの終了(&X)"),
                  Item(ID_FILE_NEW_CLIENT, "クライアント新規接続(&C)"),
                  Item(ID_FILE_RECONNECT, "再接続(&E)"),
                  Item(ID_FILE_NEW_SERVER, "サーバー新規起動(&S)"),
              }),
        Popup("表示(&V)",
              {
                  // The main frame replaces the placeholder by its toolbars and panes.
                  Popup("ツール バーとドッキング ウィンドウ(&T)",
                        {Item(ID_VIEW_TOOLBAR, "<プレースホルダ>")}),
                  Item(ID_VIEW_STATUS_BAR, "ステータス バー(&S)"),
                  Popup("アプリケーションの外観(&A)",
                        {
                            Item(ID_LOOK_WIN_2000, "Windows 2000(&2)"),
                            Item(ID_LOOK_OFFICE_XP, "Office XP(&X)"),
                            Item(ID_LOOK_WIN_XP, "Windows XP(&W)"),
                            Item(ID_LOOK_OFFICE_2003, "Office 2003(&3)"),
                            Item(ID_LOOK_VS_2005, "Visual Studio .NET 2005(&5)"),
                            Popup("Office 2007(&7)",
                                  {
                                      Item(ID_LOOK_OFFICE_2007_BLUE, "ブルー スタイル(&B)"),
                                      Item(ID_LOOK_OFFICE_2007_BLACK, "ブラック スタイル(&L)"),
                                      Item(ID_LOOK_OFFICE_2007_SILVER, "シルバー スタイル(&S)"),
                                      Item(ID_LOOK_OFFICE_2007_AQUA, "アクア スタイル(&A)"),
                                  }),
                        }),
                  Separator(),
                  Item(ID_VIEW_SEARCH_HISTORY, "履歴の検索(&H)...\tCtrl+Shift+F"),
              }),
        Popup("ヘルプ(&H)", {Item(ID_APP_ABOUT, "バージョン情報 Palaver(&A)...")}),
    };
}

std::vector<CMenuItem> EditPopupMenu()
{
    return {
        Popup("編集",
              {
                  Item(ID_EDIT_CUT, "切り取り(&T)\tCtrl+X"),
                  Item(ID_EDIT_COPY, "コピー(&C)\tCtrl+C"),
                  Item(ID_EDIT_PASTE, "貼り付け(&P)\tCtrl+V"),
                  Separator(),
                  Item(ID_EDIT_SELECT_ALL, "すべて選択(&L)\tCtrl+A"),
              }),
    };
}

std::vector<CMenuItem> ExplorerPopupMenu()
{
    return {
        Popup("エクスプローラ",
              {
                  Item(ID_OPEN, "開く(&O)"),
                  Item(ID_OPEN_WITH, "ファイルを開くアプリケーションの選択(&W)..."),
                  Separator(),
                  Item(ID_DUMMY_COMPILE, "コンパイル(&C)"),
                  Separator(),
                  Item(ID_EDIT_CUT, "切り取り(&T)\tCtrl+X"),
                  Item(ID_EDIT_COPY, "コピー(&C)\tCtrl+C"),
                  Item(ID_EDIT_CLEAR, "削除(&R)"),
                  Separator(),
                  Item(ID_PROPERTIES, "プロパティ(&P)..."),
              }),
    };
}

} // namespace

const std::vector<CMenuItem> &LoadMenu(int id)
{
    static const std::vector<CMenuItem> mainFrame = MainFrameMenu();
    static const std::vector<CMenuItem> editPopup = EditPopupMenu();
    static const std::vector<CMenuItem> explorerPopup = ExplorerPopupMenu();
    static const std::vector<CMenuItem> none;
    switch (id) {
    case IDR_MAINFRAME:
        return mainFrame;
    case IDR_POPUP_EDIT:
        return editPopup;
    case IDR_POPUP_EXPLORER:
        return explorerPopup;
    default:
        return none;
    }
}
