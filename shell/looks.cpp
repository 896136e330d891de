#include "shell/looks.h"

#include "res/resource.h"

#include <QApplication>
#include <QMdiArea>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>

namespace {

// Colours of the bars, written into the style sheet template below. A value is a
// colour ("#ECE9D8"), a vertical gradient with evenly spaced stops ("#FFF>#CCC>#AAA")
// or a horizontal one ("#9EBEF5|#D7E6FB").
struct CBars
{
    const char *menuBar; // menu bar background
    const char *menuBarText;
    const char *barLine; // line under the menu bar and the tool bars, separators
    const char *toolBar;
    const char *toolText;
    const char *toolHot; // tool button under the mouse
    const char *toolHotLine;
    const char *toolPressed;
    const char *toolRadius;
    const char *menu; // popup menus
    const char *menuText;
    const char *menuLine;
    const char *menuDisabled;
    const char *menuRule; // separator lines
    const char *hot;      // highlighted menu and menu bar item
    const char *hotText;
    const char *hotLine;
    const char *menuRadius;
    const char *gutter;   // the strip behind menu images and marks
    const char *tabStrip; // the tab bar of the document area
    const char *tab;
    const char *tabText;
    const char *tabLine;
    const char *tabActive;
    const char *tabActiveText;
    const char *tabHover;
    const char *tabRadius;
    const char *dockTitle;
    const char *dockText;
    const char *dockLine;
    const char *dockButton; // behind the float and close buttons of a dock title
    const char *status;
    const char *statusText;
    const char *statusLine;
};

// The placeholders of the template and the colours they stand for.
struct CToken
{
    const char *name;
    const char *CBars::*value;
};

// clang-format off
constexpr CToken kTokens[] = {
    {"menuBar", &CBars::menuBar},         {"menuBarText", &CBars::menuBarText},
    {"barLine", &CBars::barLine},         {"toolBar", &CBars::toolBar},
    {"toolText", &CBars::toolText},       {"toolHot", &CBars::toolHot},
    {"toolHotLine", &CBars::toolHotLine}, {"toolPressed", &CBars::toolPressed},
    {"toolRadius", &CBars::toolRadius},   {"menu", &CBars::menu},
    {"menuText", &CBars::menuText},       {"menuLine", &CBars::menuLine},
    {"menuDisabled", &CBars::menuDisabled}, {"menuRule", &CBars::menuRule},
    {"hot", &CBars::hot},                 {"hotText", &CBars::hotText},
    {"hotLine", &CBars::hotLine},         {"menuRadius", &CBars::menuRadius},
    {"gutter", &CBars::gutter},           {"tabStrip", &CBars::tabStrip},
    {"tab", &CBars::tab},                 {"tabText", &CBars::tabText},
    {"tabLine", &CBars::tabLine},         {"tabActive", &CBars::tabActive},
    {"tabActiveText", &CBars::tabActiveText}, {"tabHover", &CBars::tabHover},
    {"tabRadius", &CBars::tabRadius},     {"dockTitle", &CBars::dockTitle},
    {"dockText", &CBars::dockText},       {"dockLine", &CBars::dockLine},
    {"dockButton", &CBars::dockButton},   {"status", &CBars::status},
    {"statusText", &CBars::statusText},   {"statusLine", &CBars::statusLine},
};
// clang-format on

// Every colour of a look given: a missing one would leave a rule without a value,
// which the style sheet parser drops without a word.
constexpr bool Complete(const CBars &bars)
{
    for (const CToken &token : kTokens) {
        if (!(bars.*token.value))
            return false;
    }
    return true;
}

// Palette of one look. The 3D shades (light, midlight, dark, mid, shadow) follow
// from the button colour unless the look gives them.
struct CColours
{
    QRgb window;
    QRgb button;
    QRgb base;
    QRgb alternateBase;
    QRgb text;
    QRgb highlight;
    QRgb highlightedText;
    QRgb link;
    QRgb workspace; // background of the document area
};

struct CLook
{
    int id;
    const char *style; // QStyleFactory key
    CColours colours;
    const CBars *bars;      // null: the style draws the bars unaided
    const char *extraSheet; // rules peculiar to this look
};

// The Windows 2000 look keeps the classic style's own bars; only the dock titles
// get the classic caption gradient.
constexpr char kClassicSheet[] = R"(
QDockWidget { color: #FFFFFF; }
QDockWidget::title {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0A246A, stop:1 #A6CAF0);
    padding: 3px 4px; text-align: left;
}
QStatusBar::item { border: none; }
QDockWidget::close-button, QDockWidget::float-button {
    background: #D4D0C8; border: 1px solid; border-color: #FFFFFF #404040 #404040 #FFFFFF;
}
QToolBar QToolButton[arrowType="2"]::menu-indicator, QMdiArea > QToolButton::menu-indicator {
    image: none; width: 0px;
}
)";

// clang-format off
constexpr CBars kOfficeXpBars{
    .menuBar = "#E2E0D9", .menuBarText = "#000000", .barLine = "#C2BFB5",
    .toolBar = "#F7F6F3", .toolText = "#000000",
    .toolHot = "#C1D2EE", .toolHotLine = "#316AC5", .toolPressed = "#98B5E2", .toolRadius = "0px",
    .menu = "#FCFCFB", .menuText = "#000000", .menuLine = "#8E8C85", .menuDisabled = "#A19F96",
    .menuRule = "#C5C2B8",
    .hot = "#C1D2EE", .hotText = "#000000", .hotLine = "#316AC5", .menuRadius = "0px",
    .gutter = "#E6E4DD",
    .tabStrip = "#E2E0D9", .tab = "#E2E0D9", .tabText = "#4A4A46", .tabLine = "#B4B2A9",
    .tabActive = "#FFFFFF", .tabActiveText = "#000000", .tabHover = "#F7F6F3", .tabRadius = "0px",
    .dockTitle = "#D6D3CA", .dockText = "#000000", .dockLine = "#B4B2A9",
    .dockButton = "transparent",
    .status = "#E2E0D9", .statusText = "#000000", .statusLine = "#ACA9A0",
};

// Office XP's tool bars are flat light bands standing out from the darker dock area.
constexpr char kOfficeXpSheet[] = R"(
QToolBar { border: 1px solid #C2BFB5; margin: 1px 2px; }
)";

constexpr CBars kWindowsXpBars{
    .menuBar = "#ECE9D8", .menuBarText = "#000000", .barLine = "#D0CDBC",
    .toolBar = "#FBFAF6>#ECE9D8", .toolText = "#000000",
    .toolHot = "#FFFFFF>#E9E7DE", .toolHotLine = "#BCBAAE", .toolPressed = "#DDDAD0>#EAE8E0",
    .toolRadius = "3px",
    .menu = "#FFFFFF", .menuText = "#000000", .menuLine = "#ACA899", .menuDisabled = "#ACA899",
    .menuRule = "#ACA899",
    .hot = "#316AC5", .hotText = "#FFFFFF", .hotLine = "#316AC5", .menuRadius = "0px",
    .gutter = "#FFFFFF",
    .tabStrip = "#ECE9D8", .tab = "#FFFFFF>#ECEBE6", .tabText = "#000000", .tabLine = "#919B9C",
    .tabActive = "#FFFFFF>#FCFCFE", .tabActiveText = "#000000", .tabHover = "#FFFFFF>#F4F3EE",
    .tabRadius = "5px",
    .dockTitle = "#3A80E8>#1D62D8>#0A52CC", .dockText = "#FFFFFF", .dockLine = "#0047C8",
    .dockButton = "rgba(255, 255, 255, 170)",
    .status = "#ECE9D8", .statusText = "#000000", .statusLine = "#ACA899",
};

// An orange top edge marks the current tab and, lighter, the tab under the mouse.
constexpr char kWindowsXpSheet[] = R"(
QMdiArea QTabBar::tab:hover:!selected { border-top: 2px solid #F8B330; }
QMdiArea QTabBar::tab:selected { border-top: 2px solid #E68B2C; }
)";

constexpr CBars kOffice2003Bars{
    .menuBar = "#9EBEF5|#C4DAFA|#E3EFFF", .menuBarText = "#000000", .barLine = "#6F9DD9",
    .toolBar = "#E3EFFF>#C4DAFA>#8CB2E8", .toolText = "#000000",
    .toolHot = "#FFF4CC>#FFD091", .toolHotLine = "#000080", .toolPressed = "#FE9E5B>#FFD595",
    .toolRadius = "0px",
    .menu = "#FCFCFC", .menuText = "#000000", .menuLine = "#002D96", .menuDisabled = "#8D8D8D",
    .menuRule = "#6A8CCB",
    .hot = "#FFEEC2", .hotText = "#000000", .hotLine = "#000080", .menuRadius = "0px",
    .gutter = "#E3EFFF|#9EBEF5",
    .tabStrip = "#C4DAFA", .tab = "#E4EEFD>#C3D9FD", .tabText = "#00156E", .tabLine = "#6F9DD9",
    .tabActive = "#FFFFFF>#F3F7FE", .tabActiveText = "#000000", .tabHover = "#FFF4CC>#FFD091",
    .tabRadius = "3px",
    .dockTitle = "#DDECFE>#81A9E2", .dockText = "#0A246A", .dockLine = "#3B619C",
    .dockButton = "transparent",
    .status = "#DDECFE>#A9C8F4", .statusText = "#000000", .statusLine = "#6F9DD9",
};

// Tool bars as rounded blue bands with a dark lower edge.
constexpr char kOffice2003Sheet[] = R"(
QToolBar {
    border-radius: 3px; border-bottom: 1px solid #3B619C; border-right: 1px solid #3B619C;
}
)";

constexpr CBars kVs2005Bars{
    .menuBar = "#F7F6F1|#E4E0D2", .menuBarText = "#000000", .barLine = "#BFB9A6",
    .toolBar = "#FEFEFB>#F1EFE7>#D9D4C3", .toolText = "#000000",
    .toolHot = "#C1D2EE", .toolHotLine = "#316AC5", .toolPressed = "#98B5E2", .toolRadius = "0px",
    .menu = "#FCFCF9", .menuText = "#000000", .menuLine = "#8A867A", .menuDisabled = "#A19F96",
    .menuRule = "#C5C2B8",
    .hot = "#C1D2EE", .hotText = "#000000", .hotLine = "#316AC5", .menuRadius = "0px",
    .gutter = "#FEFEFB|#E3E0D5",
    .tabStrip = "#E4E0D2", .tab = "#F4F2EB>#DEDACB", .tabText = "#3C3A33", .tabLine = "#ACA899",
    .tabActive = "#FFFFFF", .tabActiveText = "#000000", .tabHover = "#FBFAF6", .tabRadius = "2px",
    .dockTitle = "#E4E0D4>#CCC7B7", .dockText = "#000000", .dockLine = "#ACA899",
    .dockButton = "transparent",
    .status = "#F3F1EA>#DDD8C8", .statusText = "#000000", .statusLine = "#B9B5A6",
};

// Rounded tool bar bands.
constexpr char kVs2005Sheet[] = R"(
QToolBar { border-radius: 3px; border-bottom: 1px solid #C1BDAE; }
)";

// The four Office 2007 styles share their menus and orange hot items and differ
// in the tint of their bars.
struct COffice2007Tint
{
    const char *menuBar, *menuBarText, *barLine, *toolBar, *toolText;
    const char *tabStrip, *tab, *tabText, *tabLine, *tabActive, *tabActiveText, *tabHover;
    const char *dockTitle, *dockText, *dockLine, *dockButton;
    const char *status, *statusText, *statusLine;
};

constexpr CBars Office2007(const COffice2007Tint &t)
{
    return {
        .menuBar = t.menuBar, .menuBarText = t.menuBarText, .barLine = t.barLine,
        .toolBar = t.toolBar, .toolText = t.toolText,
        .toolHot = "#FFFBE8>#FFE7A2>#FFD870", .toolHotLine = "#DDB45C",
        .toolPressed = "#FCD9A4>#F9B35C>#FBC57A", .toolRadius = "3px",
        .menu = "#FAFAFA", .menuText = "#000000", .menuLine = "#868686", .menuDisabled = "#A7A7A7",
        .menuRule = "#C5C5C5",
        .hot = "#FFFBE8>#FFE7A2>#FFD870", .hotText = "#000000", .hotLine = "#DDB45C",
        .menuRadius = "2px", .gutter = "#EFEFEF",
        .tabStrip = t.tabStrip, .tab = t.tab, .tabText = t.tabText, .tabLine = t.tabLine,
        .tabActive = t.tabActive, .tabActiveText = t.tabActiveText, .tabHover = t.tabHover,
        .tabRadius = "3px",
        .dockTitle = t.dockTitle, .dockText = t.dockText, .dockLine = t.dockLine,
        .dockButton = t.dockButton,
        .status = t.status, .statusText = t.statusText, .statusLine = t.statusLine,
    };
}

constexpr CBars kOffice2007BlueBars = Office2007({
    .menuBar = "#E3EEFB>#CFE0F5", .menuBarText = "#15428B", .barLine = "#99BBE8",
    .toolBar = "#EEF4FC>#D7E6F8>#C4D9F3", .toolText = "#15428B",
    .tabStrip = "#C9DCF4", .tab = "#E8F1FC>#C9DCF4", .tabText = "#15428B", .tabLine = "#8DB2E3",
    .tabActive = "#FFFFFF>#EEF4FC", .tabActiveText = "#15428B", .tabHover = "#FFFBE8>#FFE7A2",
    .dockTitle = "#E3EFFF>#C3DAF5", .dockText = "#15428B", .dockLine = "#8DB2E3",
    .dockButton = "transparent",
    .status = "#DDE9F8>#C6DAF2>#B7CFEC", .statusText = "#15428B", .statusLine = "#8DB2E3",
});

constexpr CBars kOffice2007BlackBars = Office2007({
    .menuBar = "#5C5C5C>#3B3B3B>#2B2B2B", .menuBarText = "#FFFFFF", .barLine = "#1E1E1E",
    .toolBar = "#F0F0F0>#D8D8D8>#C2C2C2", .toolText = "#000000",
    .tabStrip = "#3E3E3E", .tab = "#666666>#4A4A4A", .tabText = "#F2F2F2", .tabLine = "#2A2A2A",
    .tabActive = "#F5F5F5>#DCDCDC", .tabActiveText = "#000000", .tabHover = "#7A7A7A>#5A5A5A",
    .dockTitle = "#606060>#3C3C3C", .dockText = "#FFFFFF", .dockLine = "#2A2A2A",
    .dockButton = "rgba(255, 255, 255, 170)",
    .status = "#5A5A5A>#333333", .statusText = "#FFFFFF", .statusLine = "#7A7A7A",
});

constexpr CBars kOffice2007SilverBars = Office2007({
    .menuBar = "#F5F6F8>#DDE1E6", .menuBarText = "#3B3B3B", .barLine = "#A5ACB5",
    .toolBar = "#F8F9FA>#E4E7EB>#D0D5DB", .toolText = "#3B3B3B",
    .tabStrip = "#DDE1E6", .tab = "#F4F5F7>#DDE1E6", .tabText = "#3B3B3B", .tabLine = "#A5ACB5",
    .tabActive = "#FFFFFF>#F3F4F6", .tabActiveText = "#000000", .tabHover = "#FFFBE8>#FFE7A2",
    .dockTitle = "#F0F1F4>#D3D8DE", .dockText = "#3B3B3B", .dockLine = "#A5ACB5",
    .dockButton = "transparent",
    .status = "#EEF0F3>#D4D8DE>#C6CBD2", .statusText = "#3B3B3B", .statusLine = "#A5ACB5",
});

constexpr CBars kOffice2007AquaBars = Office2007({
    .menuBar = "#E6F2F6>#C8E0E9", .menuBarText = "#1B4A5C", .barLine = "#8BB8C8",
    .toolBar = "#F0F7FA>#D6E9F0>#BDDAE5", .toolText = "#1B4A5C",
    .tabStrip = "#C8E0E9", .tab = "#EDF6F9>#CBE3EC", .tabText = "#1B4A5C", .tabLine = "#8BB8C8",
    .tabActive = "#FFFFFF>#F0F7FA", .tabActiveText = "#1B4A5C", .tabHover = "#FFFBE8>#FFE7A2",
    .dockTitle = "#E3F0F5>#BAD8E3", .dockText = "#1B4A5C", .dockLine = "#8BB8C8",
    .dockButton = "transparent",
    .status = "#DCECF2>#C2DDE7>#B2D3DF", .statusText = "#1B4A5C", .statusLine = "#8BB8C8",
});

constexpr char kOffice2007Sheet[] = R"(
QToolBar { border-radius: 3px; }
)";

constexpr std::array kLooks{
    CLook{ID_LOOK_WIN_2000, "Windows",
          {0xFFD4D0C8, 0xFFD4D0C8, 0xFFFFFFFF, 0xFFF4F3EE, 0xFF000000, 0xFF0A246A, 0xFFFFFFFF,
           0xFF0000FF, 0xFF808080},
          nullptr, kClassicSheet},
    CLook{ID_LOOK_OFFICE_XP, "Fusion",
          {0xFFF2F1EC, 0xFFECEBE5, 0xFFFFFFFF, 0xFFF6F5F1, 0xFF000000, 0xFF316AC5, 0xFFFFFFFF,
           0xFF0046C8, 0xFF8E8C85},
          &kOfficeXpBars, kOfficeXpSheet},
    CLook{ID_LOOK_WIN_XP, "Fusion",
          {0xFFECE9D8, 0xFFEEEBDD, 0xFFFFFFFF, 0xFFF5F4EA, 0xFF000000, 0xFF316AC5, 0xFFFFFFFF,
           0xFF0046C8, 0xFF7F8DA8},
          &kWindowsXpBars, kWindowsXpSheet},
    CLook{ID_LOOK_OFFICE_2003, "Fusion",
          {0xFFDCE8FA, 0xFFD2E2F8, 0xFFFFFFFF, 0xFFEEF4FD, 0xFF000000, 0xFF3169C6, 0xFFFFFFFF,
           0xFF0033AA, 0xFF7A96C6},
          &kOffice2003Bars, kOffice2003Sheet},
    CLook{ID_LOOK_VS_2005, "Fusion",
          {0xFFEEEDE5, 0xFFE8E6DC, 0xFFFFFFFF, 0xFFF7F6F1, 0xFF000000, 0xFF3366BB, 0xFFFFFFFF,
           0xFF0046C8, 0xFFA29F94},
          &kVs2005Bars, kVs2005Sheet},
    CLook{ID_LOOK_OFFICE_2007_BLUE, "Fusion",
          {0xFFDFE9F5, 0xFFD7E4F2, 0xFFFFFFFF, 0xFFF0F5FB, 0xFF000000, 0xFF2F6CC0, 0xFFFFFFFF,
           0xFF15428B, 0xFFA4C0E4},
          &kOffice2007BlueBars, kOffice2007Sheet},
    CLook{ID_LOOK_OFFICE_2007_BLACK, "Fusion",
          {0xFFE4E4E4, 0xFFDCDCDC, 0xFFFFFFFF, 0xFFF2F2F2, 0xFF000000, 0xFF44669C, 0xFFFFFFFF,
           0xFF1F4F99, 0xFF535353},
          &kOffice2007BlackBars, kOffice2007Sheet},
    CLook{ID_LOOK_OFFICE_2007_SILVER, "Fusion",
          {0xFFEDEFF2, 0xFFE3E6EA, 0xFFFFFFFF, 0xFFF5F6F8, 0xFF000000, 0xFF52709F, 0xFFFFFFFF,
           0xFF2C4F86, 0xFFB4BCC7},
          &kOffice2007SilverBars, kOffice2007Sheet},
    CLook{ID_LOOK_OFFICE_2007_AQUA, "Fusion",
          {0xFFE2EEF2, 0xFFD6E7EE, 0xFFFFFFFF, 0xFFF0F7F9, 0xFF000000, 0xFF2A7A99, 0xFFFFFFFF,
           0xFF1B5A72, 0xFF93BCCB},
          &kOffice2007AquaBars, kOffice2007Sheet},
};

// clang-format on

// The table is indexed by command, and each look with bars gives every colour.
static_assert(kLooks.size() == ID_LOOK_OFFICE_2007_AQUA - ID_LOOK_WIN_2000 + 1);
static_assert([] {
    for (std::size_t i = 0; i < kLooks.size(); ++i) {
        const CLook &look = kLooks[i];
        if (look.id != ID_LOOK_WIN_2000 + int(i) || (look.bars && !Complete(*look.bars)))
            return false;
    }
    return true;
}());

// The rules every look with bars of its own shares. Only the bars are reached:
// dialogs, edits and buttons keep the style and the palette.
constexpr char kBarsSheet[] = R"(
QMenuBar { background: @menuBar@; color: @menuBarText@; border-bottom: 1px solid @barLine@; }
QMenuBar::item {
    background: transparent; color: @menuBarText@; padding: 3px 8px; margin: 1px 0px;
    border: 1px solid transparent; border-radius: @menuRadius@;
}
QMenuBar::item:selected { background: @hot@; color: @hotText@; border-color: @hotLine@; }
QMenuBar::item:pressed { background: @menu@; color: @menuText@; border-color: @menuLine@; }

QMenu { background: @menu@; color: @menuText@; border: 1px solid @menuLine@; padding: 1px; }
QMenu::item {
    background: transparent; color: @menuText@; padding: 4px 24px 4px 2px;
    border: 1px solid transparent; border-left: 24px solid @gutter@;
}
QMenu::item:selected {
    background: @hot@; color: @hotText@; border: 1px solid @hotLine@; padding-left: 25px;
    border-radius: @menuRadius@;
}
QMenu::icon, QMenu::indicator { position: relative; left: -23px; }
QMenu::icon:selected, QMenu::indicator:selected { left: 0px; }
QMenu::indicator:exclusive:checked {
    width: 14px; height: 14px;
    background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 @menuText@,
                                stop:0.36 @menuText@, stop:0.46 transparent);
}
QMenu::indicator:exclusive:checked:selected {
    background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 @hotText@,
                                stop:0.36 @hotText@, stop:0.46 transparent);
}
QMenu::item:disabled { color: @menuDisabled@; }
QMenu::item:disabled:selected { background: transparent; border: 1px solid @menuLine@; }
QMenu::separator {
    height: 1px; padding: 3px 4px 3px 6px; border-left: 24px solid @gutter@;
    background: @menuRule@; background-clip: content;
}

QToolBar {
    background: @toolBar@; border: none; border-bottom: 1px solid @barLine@; padding: 1px;
    spacing: 1px;
}
QToolBar::separator { background: @barLine@; width: 1px; height: 1px; margin: 4px 3px; }
QToolBar QToolButton {
    background: transparent; color: @toolText@; border: 1px solid transparent;
    border-radius: @toolRadius@; padding: 2px;
}
QToolBar QToolButton:hover { background: @toolHot@; border-color: @toolHotLine@; color: #000000; }
QToolBar QToolButton:pressed, QToolBar QToolButton:checked {
    background: @toolPressed@; border-color: @toolHotLine@; color: #000000;
}
QToolBar QToolButton:disabled { color: @menuDisabled@; }
QToolBar QToolButton[arrowType="2"]::menu-indicator, QMdiArea > QToolButton::menu-indicator {
    image: none; width: 0px;
}

QMdiArea QTabBar { background: @tabStrip@; }
QMdiArea QTabBar::tab {
    background: @tab@; color: @tabText@; border: 1px solid @tabLine@; border-bottom: none;
    border-top-left-radius: @tabRadius@; border-top-right-radius: @tabRadius@;
    padding: 4px 10px; margin: 2px 1px 0px 0px;
}
QMdiArea QTabBar::tab:selected { background: @tabActive@; color: @tabActiveText@; margin-top: 0px; }
QMdiArea QTabBar::tab:hover:!selected { background: @tabHover@; }
QMdiArea > QToolButton {
    background: transparent; border: 1px solid transparent; border-radius: @toolRadius@;
}
QMdiArea > QToolButton:hover { background: @toolHot@; border-color: @toolHotLine@; }

QDockWidget { color: @dockText@; }
QDockWidget::title {
    background: @dockTitle@; border: 1px solid @dockLine@; padding: 3px 4px; text-align: left;
}
QDockWidget::close-button, QDockWidget::float-button {
    background: @dockButton@; border: 1px solid transparent; border-radius: 2px; padding: 0px;
}
QDockWidget::close-button:hover, QDockWidget::float-button:hover {
    background: @toolHot@; border-color: @toolHotLine@;
}

QStatusBar { background: @status@; color: @statusText@; border-top: 1px solid @barLine@; }
QStatusBar::item { border: none; }
QStatusBar QLabel { color: @statusText@; background: transparent; }
QStatusBar QLabel[frameShape="2"], QStatusBar QLabel[frameShape="3"],
QStatusBar QLabel[frameShape="6"] {
    border: 1px solid @statusLine@; border-radius: 1px; padding: 0px 3px;
}
)";

QString Fill(const char *value)
{
    const QString text = QString::fromLatin1(value);
    const bool vertical = text.contains(u'>');
    if (!vertical && !text.contains(u'|'))
        return text;
    const QStringList stops = text.split(vertical ? u'>' : u'|');
    QString gradient = vertical ? QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1")
                                : QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0");
    for (qsizetype i = 0; i < stops.size(); ++i) {
        const double at = double(i) / double(stops.size() - 1);
        gradient += QStringLiteral(", stop:%1 %2").arg(at).arg(stops[i]);
    }
    return gradient + u')';
}

QString BarsSheet(const CBars &bars)
{
    QString sheet = QString::fromLatin1(kBarsSheet);
    for (const CToken &token : kTokens)
        sheet.replace(u'@' + QString::fromLatin1(token.name) + u'@', Fill(bars.*token.value));
    Q_ASSERT(!sheet.contains(u'@'));
    return sheet;
}

QPalette MakePalette(const CColours &c)
{
    QPalette palette(QColor::fromRgb(c.button), QColor::fromRgb(c.window));
    const QColor text = QColor::fromRgb(c.text);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Base, QColor::fromRgb(c.base));
        palette.setColor(group, QPalette::AlternateBase, QColor::fromRgb(c.alternateBase));
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::ButtonText, text);
        // The selection keeps its colour while the window is inactive, so a
        // selection in a chat window stays plain to see behind a dialog.
        palette.setColor(group, QPalette::Highlight, QColor::fromRgb(c.highlight));
        palette.setColor(group, QPalette::HighlightedText, QColor::fromRgb(c.highlightedText));
        palette.setColor(group, QPalette::Link, QColor::fromRgb(c.link));
        palette.setColor(group, QPalette::LinkVisited, QColor::fromRgb(c.link).darker(130));
        palette.setColor(group, QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xE1));
        palette.setColor(group, QPalette::ToolTipText, Qt::black);
        palette.setColor(group, QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    }
    const QColor disabled(0x8D, 0x8D, 0x8D);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor::fromRgb(c.window));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0xA0, 0xA0, 0xA0));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, Qt::white);
    return palette;
}

QPalette ClassicPalette(const CColours &c)
{
    QPalette palette = MakePalette(c);
    // The classic three-dimensional edges: white and face colour outside, grey and
    // dark grey inside.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Light, Qt::white);
        palette.setColor(group, QPalette::Midlight, QColor::fromRgb(c.button));
        palette.setColor(group, QPalette::Mid, QColor(0xA0, 0xA0, 0xA0));
        palette.setColor(group, QPalette::Dark, QColor(0x80, 0x80, 0x80));
        palette.setColor(group, QPalette::Shadow, QColor(0x40, 0x40, 0x40));
    }
    return palette;
}

const CLook &LookOf(int id)
{
    return kLooks[std::size_t(id - ID_LOOK_WIN_2000)];
}

int Office2007StyleOf(int id)
{
    switch (id) {
    case ID_LOOK_OFFICE_2007_BLACK:
        return 1;
    case ID_LOOK_OFFICE_2007_AQUA:
        return 2;
    case ID_LOOK_OFFICE_2007_SILVER:
        return 3;
    default:
        return 0;
    }
}

int Office2007LookOf(int style)
{
    switch (style) {
    case 1:
        return ID_LOOK_OFFICE_2007_BLACK;
    case 2:
        return ID_LOOK_OFFICE_2007_AQUA;
    case 3:
        return ID_LOOK_OFFICE_2007_SILVER;
    default:
        return ID_LOOK_OFFICE_2007_BLUE;
    }
}

int s_office2007Style = 0;

// The style this module last handed to the application. QApplication owns it (or
// the style sheet's style that wraps it does) and deletes it when another style is
// set; the pointer then turns null.
QPointer<QStyle> s_style;
QString s_styleKey;
bool s_keepRequestedStyle = false;

void SetStyle(const char *key)
{
    if (s_keepRequestedStyle)
        return;
    const QString name = QString::fromLatin1(key);
    if (s_style && s_styleKey == name)
        return;
    QStyle *style = QStyleFactory::create(name);
    if (!style)
        return;
    s_styleKey = name;
    s_style = style;
    QApplication::setStyle(style);
}

// The shadow of a popup menu: two strips, right and below, each a darkened copy of
// the screen they cover, taken as the menu opens.
constexpr int kShadowWidth = 4;

class CShadowStrip : public QWidget
{
public:
    CShadowStrip()
        : QWidget(nullptr,
                  Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                      Qt::WindowDoesNotAcceptFocus)
    {
        setObjectName(QStringLiteral("MenuShadow"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_NoSystemBackground);
    }

    void Cover(const QRect &rect)
    {
        QScreen *screen = QGuiApplication::screenAt(rect.center());
        m_beneath = screen ? screen->grabWindow(0, rect.x() - screen->geometry().x(),
                                                rect.y() - screen->geometry().y(), rect.width(),
                                                rect.height())
                           : QPixmap();
        setGeometry(rect);
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (!m_beneath.isNull())
            painter.drawPixmap(rect(), m_beneath);
        else
            painter.fillRect(rect(), palette().window());
        painter.fillRect(rect(), QColor(0, 0, 0, 80));
    }

private:
    QPixmap m_beneath;
};

class CMenuShadows : public QObject
{
public:
    ~CMenuShadows() override
    {
        for (auto &[menu, strips] : m_strips) {
            delete strips[0];
            delete strips[1];
        }
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize &&
            type != QEvent::Hide)
            return false;
        auto *menu = qobject_cast<QMenu *>(watched);
        if (!menu || !menu->isWindow())
            return false;
        switch (type) {
        case QEvent::Show:
            // Before the menu reaches the screen: the strips take what is beneath
            // it and go under it.
            Place(menu);
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (menu->isVisible())
                Place(menu);
            break;
        case QEvent::Hide:
            Hide(menu);
            break;
        default:
            break;
        }
        return false;
    }

    void HideAll()
    {
        for (auto &[menu, strips] : m_strips) {
            strips[0]->hide();
            strips[1]->hide();
        }
    }

private:
    void Place(QMenu *menu)
    {
        auto &strips = m_strips[menu];
        if (!strips[0]) {
            strips = {new CShadowStrip, new CShadowStrip};
            connect(menu, &QObject::destroyed, this, [this, menu] { Forget(menu); });
        }
        const QRect r = menu->geometry();
        strips[0]->Cover(QRect(r.right() + 1, r.top() + kShadowWidth, kShadowWidth, r.height()));
        strips[1]->Cover(
            QRect(r.left() + kShadowWidth, r.bottom() + 1, r.width() - kShadowWidth, kShadowWidth));
    }

    void Hide(QMenu *menu)
    {
        auto found = m_strips.find(menu);
        if (found != m_strips.end()) {
            found->second[0]->hide();
            found->second[1]->hide();
        }
    }

    void Forget(QObject *menu)
    {
        auto found = m_strips.find(menu);
        if (found == m_strips.end())
            return;
        delete found->second[0];
        delete found->second[1];
        m_strips.erase(found);
    }

    std::map<QObject *, std::array<QPointer<CShadowStrip>, 2>> m_strips;
};

QPointer<CMenuShadows> s_menuShadows;

} // namespace

void SetMenuShadows(bool on)
{
    if (on == MenuShadows())
        return;
    if (on) {
        s_menuShadows = new CMenuShadows;
        s_menuShadows->setParent(qApp);
        qApp->installEventFilter(s_menuShadows);
    } else {
        s_menuShadows->HideAll();
        delete s_menuShadows.data();
    }
}

bool MenuShadows()
{
    return !s_menuShadows.isNull();
}

bool IsLookId(int id)
{
    return id >= ID_LOOK_WIN_2000 && id <= ID_LOOK_OFFICE_2007_AQUA;
}

int CurrentOffice2007Style()
{
    return s_office2007Style;
}

QColor AutoTabColour(int id, int index, bool current)
{
    const CLook &look = LookOf(IsLookId(id) ? id : Office2007LookOf(s_office2007Style));
    const int base = QColor::fromRgb(look.colours.highlight).hslHue();
    // Hues a golden angle apart never repeat and keep neighbours far apart.
    const int hue = (std::max(base, 0) + int(std::lround(137.508 * std::max(index, 0)))) % 360;
    // Pale enough that the look's text stays readable on light and dark tabs alike.
    return QColor::fromHslF(hue / 360.0f, 0.65f, current ? 0.93f : 0.85f);
}

void KeepRequestedStyle(bool keep)
{
    s_keepRequestedStyle = keep;
}

bool ApplyLook(int id)
{
    const bool known = IsLookId(id);
    if (known && id >= ID_LOOK_OFFICE_2007_BLUE)
        s_office2007Style = Office2007StyleOf(id);
    const CLook &look = LookOf(known ? id : Office2007LookOf(s_office2007Style));

    // The style first: setting it re-resolves the palette, which must come after.
    SetStyle(look.style);
    QApplication::setPalette(look.id == ID_LOOK_WIN_2000 ? ClassicPalette(look.colours)
                                                         : MakePalette(look.colours));
    QString sheet = look.bars ? BarsSheet(*look.bars) : QString();
    sheet += QString::fromLatin1(look.extraSheet);
    qApp->setStyleSheet(sheet);

    const QBrush workspace{QColor::fromRgb(look.colours.workspace)};
    for (QWidget *widget : QApplication::allWidgets()) {
        if (auto *area = qobject_cast<QMdiArea *>(widget))
            area->setBackground(workspace);
    }
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            widget->update();
    }
    return known;
}
