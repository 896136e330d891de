#include "res/menus.h"

#include "res/accelerators.h"
#include "res/icons.h"
#include "res/resource.h"
#include "res/strings.h"
#include "res/toolbars.h"
#include "res/version.h"

#include "tests/support/accesskeys.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A menu flattened into one row per entry, depth first, so that a whole tree can
// be compared with a table: "popup", "item" or "separator", then the details.
struct CMenuRow
{
    int m_depth;
    std::string m_kind;
    int m_id;
    std::string m_text;
    bool m_grayed;

    bool operator==(const CMenuRow &) const = default;
};

void PrintTo(const CMenuRow &row, std::ostream *os)
{
    *os << "{" << row.m_depth << ", " << row.m_kind << ", " << row.m_id << ", \"" << row.m_text
        << "\"" << (row.m_grayed ? ", grayed" : "") << "}";
}

void Flatten(const std::vector<CMenuItem> &items, int depth, std::vector<CMenuRow> &rows)
{
    for (const CMenuItem &item : items) {
        const std::string kind = item.m_separator ? "separator" : item.IsPopup() ? "popup" : "item";
        rows.push_back({depth, kind, item.m_id, item.m_text.toStdString(), item.m_grayed});
        if (item.IsPopup())
            Flatten(item.m_items, depth + 1, rows);
        else
            EXPECT_TRUE(item.m_items.empty()) << item.m_text.toStdString();
    }
}

std::vector<CMenuRow> FlatMenu(int id)
{
    std::vector<CMenuRow> rows;
    Flatten(LoadMenu(id), 0, rows);
    return rows;
}

CMenuRow P(int depth, const char *text)
{
    return {depth, "popup", 0, text, false};
}
CMenuRow I(int depth, int id, const char *text, bool grayed = false)
{
    return {depth, "item", id, text, grayed};
}
CMenuRow S(int depth)
{
    return {depth, "separator", 0, "", false};
}

struct CMenuCase
{
    const char *m_name;
    int m_id;
    std::vector<CMenuRow> m_rows;
};

std::vector<CMenuCase> MenuCases()
{
    return {
        {"MainFrame",
         IDR_MAINFRAME,
         {
             P(0, "ファイル(&F)"),
             I(1, 57600, "新規作成(&N)\tCtrl+N"),
             I(1, 57601, "開く(&O)...\tCtrl+O"),
             I(1, 57602, "閉じる(&C)"),
             S(1),
             I(1, 57606, "プリンタの設定(&R)..."),
             S(1),
             I(1, 57616, "最近使ったファイル", true),
             S(1),
             I(1, 57665, "アプリケーションの終了(&X)"),
             I(1, 32773, "クライアント新規接続(&C)"),
             I(1, 32776, "再接続(&E)"),
             I(1, 32775, "サーバー新規起動(&S)"),
             P(0, "表示(&V)"),
             P(1, "ツール バーとドッキング ウィンドウ(&T)"),
             I(2, 59392, "<プレースホルダ>"),
             I(1, 59393, "ステータス バー(&S)"),
             P(1, "アプリケーションの外観(&A)"),
             I(2, 210, "Windows 2000(&2)"),
             I(2, 211, "Office XP(&X)"),
             I(2, 212, "Windows XP(&W)"),
             I(2, 213, "Office 2003(&3)"),
             I(2, 214, "Visual Studio .NET 2005(&5)"),
             P(2, "Office 2007(&7)"),
             I(3, 215, "ブルー スタイル(&B)"),
             I(3, 216, "ブラック スタイル(&L)"),
             I(3, 217, "シルバー スタイル(&S)"),
             I(3, 218, "アクア スタイル(&A)"),
             S(1),
             I(1, 32777, "履歴の検索(&H)...\tCtrl+Shift+F"),
             P(0, "ヘルプ(&H)"),
             I(1, 57664, "バージョン情報 Palaver(&A)..."),
         }},
        {"EditPopup",
         IDR_POPUP_EDIT,
         {
             P(0, "編集"),
             I(1, 57635, "切り取り(&T)\tCtrl+X"),
             I(1, 57634, "コピー(&C)\tCtrl+C"),
             I(1, 57637, "貼り付け(&P)\tCtrl+V"),
             S(1),
             I(1, 57642, "すべて選択(&L)\tCtrl+A"),
         }},
        {"ExplorerPopup",
         IDR_POPUP_EXPLORER,
         {
             P(0, "エクスプローラ"),
             I(1, 136, "開く(&O)"),
             I(1, 137, "ファイルを開くアプリケーションの選択(&W)..."),
             S(1),
             I(1, 138, "コンパイル(&C)"),
             S(1),
             I(1, 57635, "切り取り(&T)\tCtrl+X"),
             I(1, 57634, "コピー(&C)\tCtrl+C"),
             I(1, 57632, "削除(&R)"),
             S(1),
             I(1, 135, "プロパティ(&P)..."),
         }},
    };
}

void PrintTo(const CMenuCase &menu, std::ostream *os)
{
    *os << menu.m_name;
}

class MenuTest : public ::testing::TestWithParam<CMenuCase>
{
};

TEST_P(MenuTest, MatchesTableEntryByEntry)
{
    const std::vector<CMenuRow> actual = FlatMenu(GetParam().m_id);
    const std::vector<CMenuRow> &expected = GetParam().m_rows;
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(Resources,
                         MenuTest,
                         ::testing::ValuesIn(MenuCases()),
                         [](const auto &info) { return std::string(info.param.m_name); });

// Within one popup (and the menu bar) no two entries share an access key, so that
// the key chooses its entry at once instead of stepping between them.
void ExpectDistinctAccessKeys(const std::vector<CMenuItem> &items, const std::string &where)
{
    std::map<QChar, QString> taken;
    for (const CMenuItem &item : items) {
        if (item.m_separator)
            continue;
        const QString keys = TestSupport::AccessKeys(item.m_text.section(QLatin1Char('\t'), 0, 0));
        EXPECT_LE(keys.size(), 1) << where << ": " << item.m_text.toStdString();
        const QString clash = TestSupport::TakeAccessKeys(taken, item.m_text);
        EXPECT_TRUE(clash.isEmpty())
            << where << ": " << item.m_text.toStdString() << " and " << clash.toStdString();
        if (item.IsPopup())
            ExpectDistinctAccessKeys(item.m_items, where + " > " + item.m_text.toStdString());
    }
}

TEST(Menus, NoTwoEntriesOfAPopupShareAnAccessKey)
{
    EXPECT_EQ(TestSupport::AccessKeys("&1 R&&D (&R)"), "1R");
    for (const CMenuCase &menu : MenuCases())
        ExpectDistinctAccessKeys(LoadMenu(menu.m_id), menu.m_name);
}

TEST(Menus, UnknownIdentifiersHaveNoMenu)
{
    // 7 is the in-place editing menu, which is deliberately not carried.
    for (int id : {0, 7, 129, 179, 99999})
        EXPECT_TRUE(LoadMenu(id).empty()) << id;
}

TEST(Accelerators, MainFrameTableInOrder)
{
    const std::vector<std::pair<const char *, int>> expected = {
        {"Ctrl+N", ID_FILE_NEW},        {"Ctrl+O", ID_FILE_OPEN},
        {"Ctrl+S", ID_FILE_SAVE},       {"Ctrl+P", ID_FILE_PRINT},
        {"Ctrl+Z", ID_EDIT_UNDO},       {"Ctrl+X", ID_EDIT_CUT},
        {"Ctrl+C", ID_EDIT_COPY},       {"Ctrl+V", ID_EDIT_PASTE},
        {"Ctrl+A", ID_EDIT_SELECT_ALL}, {"Ctrl+F", ID_EDIT_FIND},
        {"F3", ID_EDIT_REPEAT},         {"Ctrl+H", ID_EDIT_REPLACE},
        {"Alt+Return", 57860},          {"Alt+Backspace", ID_EDIT_UNDO},
        {"Shift+Del", ID_EDIT_CUT},     {"Ctrl+Ins", ID_EDIT_COPY},
        {"Shift+Ins", ID_EDIT_PASTE},   {"F6", ID_NEXT_PANE},
        {"Shift+F6", ID_PREV_PANE},     {"Ctrl+Shift+F", ID_VIEW_SEARCH_HISTORY},
    };
    const std::vector<CAccel> &table = LoadAccelerators(IDR_MAINFRAME);
    ASSERT_EQ(table.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table[i].m_key.toString(QKeySequence::PortableText).toStdString(),
                  expected[i].first)
            << "row " << i;
        EXPECT_EQ(table[i].m_id, expected[i].second) << "row " << i;
    }
    EXPECT_TRUE(LoadAccelerators(7).empty());
    EXPECT_TRUE(LoadAccelerators(0).empty());
}

// Walks every command entry of every menu.
void ForEachMenuCommand(const std::function<void(const CMenuItem &)> &visit)
{
    std::function<void(const std::vector<CMenuItem> &)> walk = [&](const auto &items) {
        for (const CMenuItem &item : items) {
            if (item.IsPopup())
                walk(item.m_items);
            else if (!item.m_separator)
                visit(item);
        }
    };
    for (int id : {IDR_MAINFRAME, IDR_POPUP_EDIT, IDR_POPUP_EXPLORER})
        walk(LoadMenu(id));
}

TEST(Accelerators, KeyNamesInMenuTextsAreBoundToTheirCommands)
{
    int named = 0;
    ForEachMenuCommand([&](const CMenuItem &item) {
        const qsizetype tab = item.m_text.indexOf(u'\t');
        if (tab < 0)
            return;
        ++named;
        const QKeySequence key =
            QKeySequence::fromString(item.m_text.mid(tab + 1), QKeySequence::PortableText);
        bool bound = false;
        for (const CAccel &accel : LoadAccelerators(IDR_MAINFRAME))
            bound = bound || (accel.m_key == key && accel.m_id == item.m_id);
        EXPECT_TRUE(bound) << item.m_text.toStdString();
    });
    EXPECT_EQ(named, 9);
}

TEST(ToolBars, ButtonsInOrder)
{
    const std::vector<int> standard = {57600, 57601, 57603, 0,     57635,
                                       57634, 57637, 0,     57607, 57664};
    EXPECT_EQ(LoadToolBar(IDR_MAINFRAME), standard);
    EXPECT_EQ(LoadToolBar(IDR_MAINFRAME_256), standard);
    EXPECT_EQ(LoadToolBar(IDR_MENU_IMAGES),
              (std::vector<int>{131, 0, 57650, 57651, 181, 146, 147, 148, 145}));
    EXPECT_TRUE(LoadToolBar(IDB_MENU_IMAGES_24).empty());
    EXPECT_TRUE(LoadToolBar(0).empty());
}

TEST(ToolBars, ImageIndexSkipsSeparators)
{
    struct CRow
    {
        int m_toolBar;
        int m_id;
        int m_index;
    };
    const CRow rows[] = {
        {IDR_MAINFRAME, ID_FILE_NEW, 0},         {IDR_MAINFRAME, ID_FILE_SAVE, 2},
        {IDR_MAINFRAME, ID_EDIT_CUT, 3},         {IDR_MAINFRAME, ID_FILE_PRINT, 6},
        {IDR_MAINFRAME, ID_APP_ABOUT, 7},        {IDR_MENU_IMAGES, ID_WINDOW_MANAGER, 0},
        {IDR_MENU_IMAGES, ID_WINDOW_CASCADE, 1}, {IDR_MENU_IMAGES, ID_SORTING_GROUPBYTYPE, 7},
        {IDR_MAINFRAME, ID_SEPARATOR, -1},       {IDR_MAINFRAME, ID_FILE_NEW_SERVER, -1},
        {IDR_MENU_IMAGES, ID_FILE_NEW, -1},
    };
    for (const CRow &row : rows)
        EXPECT_EQ(ToolBarImageIndex(row.m_toolBar, row.m_id), row.m_index)
            << row.m_toolBar << "/" << row.m_id;
}

struct CStringCase
{
    int m_id;
    const char *m_text; // nullptr: the table holds no string
};

void PrintTo(const CStringCase &row, std::ostream *os)
{
    *os << "string " << row.m_id;
}

class StringTest : public ::testing::TestWithParam<CStringCase>
{
};

TEST_P(StringTest, Text)
{
    const QString text = LoadString(GetParam().m_id);
    if (!GetParam().m_text)
        EXPECT_TRUE(text.isNull()) << text.toStdString();
    else
        EXPECT_EQ(text.toStdString(), GetParam().m_text);
}

INSTANTIATE_TEST_SUITE_P(
    Resources,
    StringTest,
    ::testing::Values(
        CStringCase{AFX_IDS_IDLEMESSAGE, "レディ"},
        CStringCase{AFX_IDS_APP_TITLE, "Palaver"},
        CStringCase{IDR_MAINFRAME, "Palaver"},
        CStringCase{IDS_TOOLBAR_STANDARD, "標準"},
        CStringCase{IDS_TOOLBAR_CUSTOMIZE, "カスタマイズ..."},
        CStringCase{IDS_WINDOWS_MANAGER, "ウィンドウ(&W)..."},
        CStringCase{IDS_EXPLORER, "エクスプローラ"},
        CStringCase{IDS_EDIT_MENU, "編集"},
        CStringCase{IDP_OLE_INIT_FAILED, "OLE の初期化に失敗しました。OLE ライブラリのバージョンが"
                                         "正しいことを確認してください。"},
        CStringCase{ID_FILE_NEW, "新規にファイルを作成\n新規ファイル"},
        CStringCase{AFX_IDS_SCCLOSE, "作業中のウィンドウを閉じ、変更したファイルの保存を指示"},
        CStringCase{AFX_IDS_PREVIEW_CLOSE, "印刷プレビュー モードの終わり\nプレビューのキャンセル"},
        CStringCase{ID_INDICATOR_EXT, "EXT"},
        CStringCase{ID_INDICATOR_CAPS, "CAP"},
        CStringCase{ID_INDICATOR_NUM, "NUM"},
        CStringCase{ID_INDICATOR_SCRL, "SCRL"},
        CStringCase{ID_INDICATOR_OVR, "OVR"},
        CStringCase{ID_INDICATOR_REC, "REC"},
        // The program's own commands have no string, hence no prompt and no tooltip.
        CStringCase{ID_FILE_NEW_SERVER, nullptr},
        CStringCase{ID_FILE_NEW_CLIENT, nullptr},
        CStringCase{ID_VIEW_CUSTOMIZE, nullptr},
        CStringCase{ID_WINDOW_MANAGER, nullptr},
        CStringCase{ID_LOOK_WIN_2000, nullptr},
        CStringCase{ID_LOOK_OFFICE_2007_AQUA, nullptr},
        CStringCase{0, nullptr},
        CStringCase{99999, nullptr}),
    [](const auto &info) { return "Id" + std::to_string(info.param.m_id); });

TEST(Strings, PromptAndTipSplitAtTheLineBreak)
{
    struct CRow
    {
        int m_id;
        const char *m_prompt;
        const char *m_tip; // nullptr: no tooltip part
    };
    const CRow rows[] = {
        {ID_FILE_NEW, "新規にファイルを作成", "新規ファイル"},
        {ID_APP_ABOUT, "プログラム情報、バージョン、著作権を表示します。", "バージョン情報"},
        {ID_VIEW_STATUS_BAR, "ステータス バーの表示/非表示", "ステータス バーの表示切り替え"},
        {ID_NEXT_PANE, "次のウィンドウに切り替える", "次のペイン"},
        {ID_FILE_MRU_FILE1, "指定のファイルを開く", nullptr},
        {AFX_IDS_PREVIEW_CLOSE, "印刷プレビュー モードの終わり", "プレビューのキャンセル"},
    };
    for (const CRow &row : rows) {
        EXPECT_EQ(CommandPrompt(row.m_id).toStdString(), row.m_prompt) << row.m_id;
        if (row.m_tip)
            EXPECT_EQ(CommandTip(row.m_id).toStdString(), row.m_tip) << row.m_id;
        else
            EXPECT_TRUE(CommandTip(row.m_id).isNull()) << row.m_id;
    }
    EXPECT_TRUE(CommandPrompt(ID_FILE_NEW_SERVER).isNull());
    EXPECT_TRUE(CommandTip(ID_FILE_NEW_SERVER).isNull());
}

TEST(Strings, EveryRecentFileHasTheSamePrompt)
{
    for (int id = ID_FILE_MRU_FIRST; id <= ID_FILE_MRU_LAST; ++id)
        EXPECT_EQ(LoadString(id).toStdString(), "指定のファイルを開く") << id;
    EXPECT_TRUE(LoadString(ID_FILE_MRU_FIRST - 1).isNull());
}

TEST(Strings, EveryCommandOnAMenuToolBarOrKeyHasAPromptUnlessItHasNoString)
{
    // The program's own commands, the toolbar-list placeholder, the explorer menu's
    // commands and the properties key carry no string.
    const std::set<int> withoutString = {
        ID_FILE_NEW_CLIENT,
        ID_FILE_NEW_SERVER,
        ID_VIEW_TOOLBAR,
        ID_OPEN,
        ID_OPEN_WITH,
        ID_DUMMY_COMPILE,
        ID_PROPERTIES,
        ID_OLE_EDIT_PROPERTIES,
        ID_LOOK_WIN_2000,
        ID_LOOK_OFFICE_XP,
        ID_LOOK_WIN_XP,
        ID_LOOK_OFFICE_2003,
        ID_LOOK_VS_2005,
        ID_LOOK_OFFICE_2007_BLUE,
        ID_LOOK_OFFICE_2007_BLACK,
        ID_LOOK_OFFICE_2007_SILVER,
        ID_LOOK_OFFICE_2007_AQUA,
    };
    std::set<int> commands;
    ForEachMenuCommand([&](const CMenuItem &item) { commands.insert(item.m_id); });
    for (const CAccel &accel : LoadAccelerators(IDR_MAINFRAME))
        commands.insert(accel.m_id);
    for (int id : LoadToolBar(IDR_MAINFRAME))
        if (id != ID_SEPARATOR) {
            commands.insert(id);
            EXPECT_FALSE(CommandTip(id).isEmpty()) << "toolbar button " << id;
        }
    for (int id : commands) {
        const QString text = LoadString(id);
        if (withoutString.count(id)) {
            EXPECT_TRUE(text.isNull()) << id;
            continue;
        }
        EXPECT_FALSE(CommandPrompt(id).isEmpty()) << id;
        EXPECT_LE(text.count(u'\n'), 1) << id;
    }
}

// Whether an image has both see-through and solid pixels: a picture, not a blank
// square or an unmasked rectangle.
bool HasShape(const QImage &image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    bool clear = false, solid = false;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) {
            const int alpha = qAlpha(argb.pixel(x, y));
            clear = clear || alpha == 0;
            solid = solid || alpha == 255;
        }
    return clear && solid;
}

TEST(Icons, EverySizeLoads)
{
    struct CRow
    {
        int m_id;
        std::vector<int> m_sizes;
    };
    const CRow rows[] = {
        {IDR_MAINFRAME, {16, 24, 32, 48, 256}},
        {IDI_SAY_WND, {16, 32}},
        {IDI_SAY_WND_HC, {16, 32}},
    };
    for (const CRow &row : rows) {
        const QIcon icon = LoadIcon(row.m_id);
        ASSERT_FALSE(icon.isNull()) << row.m_id;
        const QList<QSize> available = icon.availableSizes();
        for (int size : row.m_sizes) {
            SCOPED_TRACE(testing::Message() << row.m_id << " at " << size);
            EXPECT_TRUE(available.contains(QSize(size, size)));
            const QPixmap pixmap = icon.pixmap(QSize(size, size));
            EXPECT_EQ(pixmap.size(), QSize(size, size));
            EXPECT_TRUE(HasShape(pixmap.toImage()));
        }
        EXPECT_EQ(available.size(), qsizetype(row.m_sizes.size())) << row.m_id;
    }
    EXPECT_TRUE(LoadIcon(IDR_MAINFRAME_256).isNull());
}

TEST(Icons, StripsHaveTheirSizesAndNoKeyColourLeft)
{
    struct CRow
    {
        int m_id;
        QSize m_size;
    };
    const CRow rows[] = {
        {IDR_MAINFRAME, QSize(128, 15)},
        {IDR_MAINFRAME_256, QSize(128, 16)},
        {IDR_MENU_IMAGES, QSize(464, 16)},
        {IDB_MENU_IMAGES_24, QSize(464, 16)},
    };
    for (const CRow &row : rows) {
        const QImage strip = LoadBitmap(row.m_id);
        EXPECT_EQ(strip.size(), row.m_size) << row.m_id;
        EXPECT_EQ(BitmapImageCount(row.m_id), row.m_size.width() / 16) << row.m_id;
        EXPECT_TRUE(HasShape(strip)) << row.m_id;
        bool key = false;
        for (int y = 0; y < strip.height(); ++y)
            for (int x = 0; x < strip.width(); ++x)
                key = key || strip.pixel(x, y) == 0xffff00ff;
        EXPECT_FALSE(key) << row.m_id;
    }
    EXPECT_TRUE(LoadBitmap(IDR_POPUP_EDIT).isNull());
    EXPECT_EQ(BitmapImageCount(IDR_POPUP_EDIT), 0);
    EXPECT_TRUE(BitmapIcon(IDR_MENU_IMAGES, 29).isNull());
    EXPECT_TRUE(BitmapIcon(IDR_MENU_IMAGES, -1).isNull());
    EXPECT_FALSE(BitmapIcon(IDR_MENU_IMAGES, 28).isNull());
}

TEST(Icons, EveryToolBarCommandHasItsOwnImage)
{
    for (bool highColour : {true, false})
        for (int toolBar : {IDR_MAINFRAME, IDR_MENU_IMAGES}) {
            std::vector<QImage> seen;
            for (int id : LoadToolBar(toolBar)) {
                if (id == ID_SEPARATOR)
                    continue;
                SCOPED_TRACE(testing::Message()
                             << id << (highColour ? " high colour" : " 16 colours"));
                const QIcon icon = CommandIcon(id, highColour);
                ASSERT_FALSE(icon.isNull());
                const QImage image = icon.pixmap(QSize(16, 16)).toImage();
                EXPECT_EQ(image.size(), QSize(16, 16));
                EXPECT_TRUE(HasShape(image));
                for (const QImage &other : seen)
                    EXPECT_NE(image, other);
                seen.push_back(image);
            }
        }
    EXPECT_TRUE(CommandIcon(ID_FILE_NEW_SERVER).isNull());
    EXPECT_TRUE(CommandIcon(ID_SEPARATOR).isNull());
}

// SVG path data in the absolute moves, lines, cubic curves and closes the scalable
// mark is written in; any other command fails the test.
QPainterPath ParsePathData(const QString &data, bool evenOdd)
{
    QPainterPath path;
    path.setFillRule(evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
    static const QRegularExpression token(QStringLiteral(R"([A-Za-z]|-?[0-9]*\.?[0-9]+)"));
    QChar command;
    std::vector<qreal> numbers;
    for (const QRegularExpressionMatch &match : token.globalMatch(data)) {
        const QString text = match.captured();
        if (text.front().isLetter()) {
            command = text.front();
            if (command == u'Z')
                path.closeSubpath();
            else if (command != u'M' && command != u'L' && command != u'C')
                ADD_FAILURE() << "path command " << text.toStdString();
            continue;
        }
        numbers.push_back(text.toDouble());
        if (command == u'M' && numbers.size() == 2)
            path.moveTo(numbers[0], numbers[1]);
        else if (command == u'L' && numbers.size() == 2)
            path.lineTo(numbers[0], numbers[1]);
        else if (command == u'C' && numbers.size() == 6)
            path.cubicTo(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
        else
            continue;
        numbers.clear();
    }
    EXPECT_TRUE(numbers.empty()) << "numbers left over in " << data.toStdString();
    return path;
}

struct CDrawnShape
{
    QPainterPath m_path;
    std::map<QString, QString> m_attributes; // of the drawing element, a use's own
};

// The shapes the SVG document draws at its top level, in order, with the paths
// that `use` elements refer to resolved. Checks that the document is an SVG on
// a 256-unit canvas and that every reference names an element of the document.
std::vector<CDrawnShape> DrawnShapes(const QByteArray &svg)
{
    QXmlStreamReader xml(svg);
    std::map<QString, QPainterPath> byId;
    std::set<QString> ids, references;
    std::vector<std::pair<QString, std::map<QString, QString>>> drawn; // element, attributes
    int depth = 0;
    while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
        if (xml.isEndElement())
            --depth;
        if (!xml.isStartElement())
            continue;
        ++depth;
        std::map<QString, QString> attributes;
        for (const QXmlStreamAttribute &attribute : xml.attributes())
            attributes[attribute.qualifiedName().toString()] = attribute.value().toString();
        if (depth == 1) {
            EXPECT_EQ(xml.name().toString().toStdString(), "svg");
            EXPECT_EQ(xml.namespaceUri().toString().toStdString(), "http://www.w3.org/2000/svg");
            EXPECT_EQ(attributes["viewBox"].toStdString(), "0 0 256 256");
        }
        static const QRegularExpression url(QStringLiteral(R"(url\(#([^)]*)\))"));
        for (const auto &[name, value] : attributes) {
            if (name == u"id")
                ids.insert(value);
            else if (name == u"href")
                references.insert(value.mid(1));
            else if (const QRegularExpressionMatch match = url.match(value); match.hasMatch())
                references.insert(match.captured(1));
        }
        const QString element = xml.name().toString();
        if (element == u"path" && attributes.count(QStringLiteral("id")))
            byId[attributes["id"]] =
                ParsePathData(attributes["d"], attributes["fill-rule"] == u"evenodd");
        if (depth == 2 && (element == u"path" || element == u"use"))
            drawn.push_back({element, attributes});
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    for (const QString &reference : references)
        EXPECT_TRUE(ids.count(reference)) << "no element #" << reference.toStdString();

    std::vector<CDrawnShape> shapes;
    for (auto &[element, attributes] : drawn) {
        QPainterPath path;
        if (element == u"use")
            path = byId[attributes["href"].mid(1)];
        else
            path = ParsePathData(attributes["d"], attributes["fill-rule"] == u"evenodd");
        shapes.push_back({path, attributes});
    }
    return shapes;
}

// The scalable mark and the pixel sizes come from one drawing; this ties what the
// SVG document says to what the 256-pixel icon shows. Points well inside a part
// of the SVG's drawing (5 units off any edge) must have that part's colour in the
// icon: the white P, the blue front bubble (also inside the P's counter), the
// orange back bubble away from the gap around the front one, and nothing outside.
TEST(Icons, ScalableMarkShowsWhatThePixelSizesShow)
{
    QFile file(ScalableIconPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << ScalableIconPath().toStdString();
    const std::vector<CDrawnShape> shapes = DrawnShapes(file.readAll());
    ASSERT_EQ(shapes.size(), 3u) << "the back bubble, the front bubble and the P";
    const QPainterPath &back = shapes[0].m_path, &front = shapes[1].m_path,
                       &letter = shapes[2].m_path;
    EXPECT_EQ(shapes[0].m_attributes.at("mask").toStdString(), "url(#gap)");
    EXPECT_EQ(shapes[2].m_attributes.at("fill").toStdString(), "#fff");
    QPainterPathStroker gapStroker;
    gapStroker.setWidth(24);
    const QPainterPath gap = gapStroker.createStroke(front).united(front);
    QPainterPathStroker edgeStroker;
    edgeStroker.setWidth(6);
    const QPainterPath anything = edgeStroker.createStroke(back).united(back).united(gap);

    const QImage icon = LoadIcon(IDR_MAINFRAME)
                            .pixmap(QSize(256, 256))
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.size(), QSize(256, 256));
    enum { White, Blue, Orange, Clear, Kinds };
    const char *const names[Kinds] = {"white", "blue", "orange", "clear"};
    int seen[Kinds] = {};
    for (int y = 2; y < 256; y += 4)
        for (int x = 2; x < 256; x += 4) {
            const QRectF around(x + 0.5 - 5, y + 0.5 - 5, 10, 10);
            int kind = Kinds;
            if (letter.contains(around))
                kind = White;
            else if (front.contains(around) && !letter.intersects(around))
                kind = Blue;
            else if (back.contains(around) && !gap.intersects(around))
                kind = Orange;
            else if (!anything.intersects(around))
                kind = Clear;
            if (kind == Kinds)
                continue;
            ++seen[kind];
            const QRgb pixel = icon.pixel(x, y);
            const bool matches =
                kind == White    ? pixel == 0xffffffff
                : kind == Blue   ? qAlpha(pixel) == 255 && qBlue(pixel) > qRed(pixel) + 64
                : kind == Orange ? qAlpha(pixel) == 255 && qRed(pixel) > qBlue(pixel) + 64
                                 : qAlpha(pixel) == 0;
            EXPECT_TRUE(matches) << names[kind] << " expected at " << x << "," << y
                                 << ", icon has #" << std::hex << pixel;
        }
    for (int kind = 0; kind < Kinds; ++kind)
        EXPECT_GT(seen[kind], 20) << names[kind] << " points";
}

TEST(Version, ComesFromTheProject)
{
    EXPECT_STREQ(PALAVER_VERSION, "1.0.0.1");
    EXPECT_EQ(PALAVER_VERSION_MAJOR, 1);
    EXPECT_EQ(PALAVER_VERSION_MINOR, 0);
    EXPECT_EQ(PALAVER_VERSION_PATCH, 0);
    EXPECT_EQ(PALAVER_VERSION_TWEAK, 1);
    EXPECT_STREQ(PALAVER_INTERNAL_NAME, "palaver");
}

} // namespace
