#include "res/strings.h"

#include "res/resource.h"

#include <map>

namespace {

struct CStringRow
{
    int m_id;
    const char *m_text; // UTF-8; a command's tooltip follows its prompt after '\n'
};

constexpr const char *RecentFilePrompt = "指定のファイルを開く";
constexpr const char *OleVerbPrompt = "埋め込みオブジェクトまたはリンク オブジェクトを起動";

constexpr CStringRow StringRows[] = {
    // Program strings.
    {IDP_OLE_INIT_FAILED,
     "OLE の初期化に失敗しました。OLE ライブラリのバージョンが正しいことを確認してください。"},
    {IDS_TOOLBAR_STANDARD, "標準"},
    {IDS_TOOLBAR_CUSTOMIZE, "カスタマイズ..."},
    {IDR_MAINFRAME, "Palaver"},
    {IDS_WINDOWS_MANAGER, "ウィンドウ(&W)..."},
    {IDS_EXPLORER, "エクスプローラ"},
    {IDS_EDIT_MENU, "編集"},
    {AFX_IDS_APP_TITLE, "Palaver"},
    {AFX_IDS_IDLEMESSAGE, "レディ"},

    // Commands on the menus, toolbars and accelerator tables.
    {ID_FILE_NEW, "新規にファイルを作成\n新規ファイル"},
    {ID_FILE_OPEN, "既存のファイルを開く\n開く"},
    {ID_FILE_CLOSE, "作業中のファイルを閉じる\n閉じる"},
    {ID_FILE_SAVE, "作業中のファイルを上書きして保存\n保存"},
    {ID_FILE_SAVE_AS, "作業中のファイルを新しい名前で保存\n名前をつけて保存"},
    {ID_FILE_PRINT_SETUP, "プリンタおよび印刷オプションの変更\n印刷設定"},
    {ID_FILE_PRINT, "作業中のファイルを印刷\n印刷"},
    {ID_FILE_PRINT_PREVIEW, "印刷イメージを表示\n印刷プレビュー"},
    {ID_FILE_MRU_FIRST + 0, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 1, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 2, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 3, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 4, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 5, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 6, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 7, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 8, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 9, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 10, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 11, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 12, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 13, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 14, RecentFilePrompt},
    {ID_FILE_MRU_FIRST + 15, RecentFilePrompt},
    {ID_EDIT_CLEAR, "選択範囲を消去\n消去"},
    {ID_EDIT_COPY, "選択範囲をコピーしてクリップボードに保存\nコピー"},
    {ID_EDIT_CUT, "選択範囲を切り取ってクリップボードに保存\n切り取り"},
    {ID_EDIT_FIND, "指定した文字列の検索\n検索"},
    {ID_EDIT_PASTE, "クリップボードの内容を貼り付け\n貼り付け"},
    {ID_EDIT_REPEAT, "直前に行った動作を繰り返す\n繰り返し"},
    {ID_EDIT_REPLACE, "指定した文字列を他の文字列で置換\n置換"},
    {ID_EDIT_SELECT_ALL, "ファイル内のすべてを選択\nすべて選択"},
    {ID_EDIT_UNDO, "直前に行った動作を元に戻す\n元に戻す"},
    {ID_WINDOW_NEW, "作業中のドキュメントが表示された新しいウィンドウを表示\n新規ウィンドウ"},
    {ID_WINDOW_ARRANGE, "ウィンドウの下部にアイコンを整列\nアイコンの整列"},
    {ID_WINDOW_CASCADE, "ウィンドウを重ねて表示\n重ねて表示"},
    {ID_WINDOW_TILE_HORZ, "ウィンドウを並べて表示\n並べて表示"},
    {ID_APP_ABOUT, "プログラム情報、バージョン、著作権を表示します。\nバージョン情報"},
    {ID_APP_EXIT, "アプリケーションを終了し、ファイルの保存を指示\n終了"},
    {ID_NEXT_PANE, "次のウィンドウに切り替える\n次のペイン"},
    {ID_PREV_PANE, "前のウィンドウに切り替える\n前のペイン"},
    {ID_VIEW_STATUS_BAR, "ステータス バーの表示/非表示\nステータス バーの表示切り替え"},
    {ID_FILE_RECONNECT, "同じホストとポートにもう一度接続\n再接続"},
    {ID_VIEW_SEARCH_HISTORY, "これまでにチャット ウィンドウが表示した行を検索\n履歴の検索"},

    // Standard commands that none of the program's menus or toolbars carries.
    {ID_FILE_PAGE_SETUP, "ページ レイアウトのオプションを変更\nページ設定"},
    {ID_FILE_PRINT_DIRECT, "作業中のファイルを現在の設定で印刷\n直接印刷"},
    {ID_EDIT_CLEAR_ALL, "すべてを消去\nすべて消去"},
    {ID_EDIT_PASTE_LINK, "クリップボードの内容をリンクとして貼り付け\nリンク貼り付け"},
    {ID_EDIT_PASTE_SPECIAL, "クリップボードの内容を形式を選択して貼り付け\n形式を選択して貼り付け"},
    {ID_EDIT_REDO, "直前に元に戻した動作をやり直す\nやり直し"},
    {ID_WINDOW_TILE_VERT, "ウィンドウを左右に並べて表示\n左右に並べて表示"},
    {ID_WINDOW_SPLIT, "作業中のウィンドウを複数のペインに分割\n分割"},
    {ID_OLE_INSERT_NEW, "新しい埋め込みオブジェクトを挿入\n新規オブジェクト"},
    {ID_OLE_EDIT_LINKS, "リンクされたオブジェクトを編集\nリンクの編集"},
    {ID_OLE_EDIT_CONVERT, "オブジェクトの種類を変換\nオブジェクトの変換"},
    {ID_OLE_VERB_FIRST + 0, OleVerbPrompt},
    {ID_OLE_VERB_FIRST + 1, OleVerbPrompt},
    {ID_OLE_VERB_FIRST + 2, OleVerbPrompt},
    {ID_OLE_VERB_FIRST + 3, OleVerbPrompt},

    // Status-bar indicators.
    {ID_INDICATOR_EXT, "EXT"},
    {ID_INDICATOR_CAPS, "CAP"},
    {ID_INDICATOR_NUM, "NUM"},
    {ID_INDICATOR_SCRL, "SCRL"},
    {ID_INDICATOR_OVR, "OVR"},
    {ID_INDICATOR_REC, "REC"},

    // Window system menu and window lists.
    {AFX_IDS_SCSIZE, "ウィンドウのサイズを変更"},
    {AFX_IDS_SCMOVE, "ウィンドウの位置を変更"},
    {AFX_IDS_SCMINIMIZE, "ウィンドウをアイコン化して表示"},
    {AFX_IDS_SCMAXIMIZE, "ウィンドウを最大表示"},
    {AFX_IDS_SCNEXTWINDOW, "次のウィンドウに切り替える"},
    {AFX_IDS_SCPREVWINDOW, "前のウィンドウに切り替える"},
    {AFX_IDS_SCCLOSE, "作業中のウィンドウを閉じ、変更したファイルの保存を指示"},
    {AFX_IDS_SCRESTORE, "ウィンドウを通常のサイズに戻す"},
    {AFX_IDS_SCTASKLIST, "タスク一覧をアクティブにする"},
    {AFX_IDS_MDICHILD, "このウィンドウをアクティブにする"},
    {AFX_IDS_PREVIEW_CLOSE, "印刷プレビュー モードの終わり\nプレビューのキャンセル"},
};

const std::map<int, QString> &StringTable()
{
    // Built once; the initialisation of a function-local static is thread-safe,
    // and the map is only read afterwards.
    static const std::map<int, QString> table = [] {
        std::map<int, QString> rows;
        for (const CStringRow &row : StringRows)
            rows.emplace(row.m_id, QString::fromUtf8(row.m_text));
        return rows;
    }();
    return table;
}

} // namespace

QString LoadString(int id)
{
    const auto &table = StringTable();
    const auto it = table.find(id);
    return it == table.end() ? QString() : it->second;
}

QString CommandPrompt(int id)
{
    const QString text = LoadString(id);
    const qsizetype lineBreak = text.indexOf(u'\n');
    return lineBreak < 0 ? text : text.left(lineBreak);
}

QString CommandTip(int id)
{
    const QString text = LoadString(id);
    const qsizetype lineBreak = text.indexOf(u'\n');
    return lineBreak < 0 ? QString() : text.mid(lineBreak + 1);
}
