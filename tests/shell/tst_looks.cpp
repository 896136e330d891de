#include "shell/looks.h"

#include "res/resource.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStatusBar>
#include <QStyle>
#include <QTextEdit>
#include <QToolBar>

#include <cmath>
#include <tuple>

namespace {

// Taken during static initialisation, before any test applies a look.
const int g_initialOffice2007Style = CurrentOffice2007Style();

constexpr int kLookIds[] = {ID_LOOK_WIN_2000,
                            ID_LOOK_OFFICE_XP,
                            ID_LOOK_WIN_XP,
                            ID_LOOK_OFFICE_2003,
                            ID_LOOK_VS_2005,
                            ID_LOOK_OFFICE_2007_BLUE,
                            ID_LOOK_OFFICE_2007_BLACK,
                            ID_LOOK_OFFICE_2007_SILVER,
                            ID_LOOK_OFFICE_2007_AQUA};

// The style the application draws with, seen through the style sheet's wrapper.
QString BaseStyleName()
{
    QStyle *style = QApplication::style();
    for (QStyle *inner : style->findChildren<QStyle *>())
        return inner->name();
    return style->name();
}

struct CAppearance
{
    QString style;
    QRgb window;
    QRgb button;
    QRgb highlight;
    QRgb workspace;
    QString sheet;

    auto Key() const { return std::tie(style, window, button, highlight, workspace, sheet); }
    bool operator==(const CAppearance &other) const { return Key() == other.Key(); }
};

double Luminance(const QColor &c)
{
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double Contrast(const QColor &a, const QColor &b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A main window shaped like the program's: menu bar, tool bar, tabbed document
// area, a dock and a status bar.
class CLooksTest : public ::testing::Test
{
protected:
    CLooksTest()
    {
        m_window.setMenuBar(new QMenuBar);
        QMenu *file = m_window.menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
        file->addAction(QStringLiteral("終了"));
        m_window.addToolBar(QStringLiteral("標準"))->addAction(QStringLiteral("新規"));
        m_area->setViewMode(QMdiArea::TabbedView);
        m_area->addSubWindow(new QTextEdit(QStringLiteral("こんにちは")))->show();
        m_window.setCentralWidget(m_area);
        auto *dock = new QDockWidget(QStringLiteral("発言ウィンドウ"));
        dock->setWidget(new QPlainTextEdit);
        m_window.addDockWidget(Qt::RightDockWidgetArea, dock);
        m_window.statusBar()->showMessage(QStringLiteral("レディ"));
        m_window.resize(640, 480);
        m_window.show();
    }

    CAppearance Current() const
    {
        const QPalette palette = QApplication::palette();
        return {BaseStyleName(),
                palette.color(QPalette::Window).rgb(),
                palette.color(QPalette::Button).rgb(),
                palette.color(QPalette::Highlight).rgb(),
                m_area->background().color().rgb(),
                qApp->styleSheet()};
    }

    QMainWindow m_window;
    QMdiArea *m_area = new QMdiArea;
};

TEST(LookIds, AreTheNineLookCommands)
{
    for (int id = ID_LOOK_WIN_2000 - 2; id <= ID_LOOK_OFFICE_2007_AQUA + 2; ++id)
        EXPECT_EQ(IsLookId(id), id >= 210 && id <= 218) << id;
    EXPECT_FALSE(IsLookId(0));
    EXPECT_FALSE(IsLookId(-214));
}

TEST_F(CLooksTest, EachLookIsDistinctAndReadable)
{
    QList<CAppearance> seen;
    for (int id : kLookIds) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(ApplyLook(id));
        const CAppearance look = Current();
        EXPECT_EQ(look.style, id == ID_LOOK_WIN_2000 ? u"windows" : u"fusion");
        EXPECT_FALSE(look.sheet.isEmpty());
        for (const CAppearance &other : seen) {
            EXPECT_FALSE(look.window == other.window && look.button == other.button &&
                         look.highlight == other.highlight)
                << "the palette repeats an earlier look's";
            EXPECT_NE(look.sheet, other.sheet);
        }
        seen.append(look);

        const QPalette p = QApplication::palette();
        struct CPair
        {
            QPalette::ColorRole fore, back;
            double least;
        };
        // Text at least 4.5:1 against its background; the selection plainly
        // set off from the page it is drawn on.
        const CPair pairs[] = {{QPalette::Text, QPalette::Base, 4.5},
                               {QPalette::WindowText, QPalette::Window, 4.5},
                               {QPalette::ButtonText, QPalette::Button, 4.5},
                               {QPalette::HighlightedText, QPalette::Highlight, 4.5},
                               {QPalette::Highlight, QPalette::Base, 3.0},
                               {QPalette::ToolTipText, QPalette::ToolTipBase, 4.5}};
        for (const CPair &pair : pairs) {
            for (auto group : {QPalette::Active, QPalette::Inactive}) {
                const double contrast =
                    Contrast(p.color(group, pair.fore), p.color(group, pair.back));
                EXPECT_GE(contrast, pair.least)
                    << "roles " << pair.fore << " on " << pair.back << ", group " << group;
            }
        }
    }
    // The document area follows the look although it takes its background once, when
    // built: no two looks leave it in the same colour.
    for (qsizetype i = 0; i < seen.size(); ++i) {
        for (qsizetype j = i + 1; j < seen.size(); ++j)
            EXPECT_NE(seen[i].workspace, seen[j].workspace) << kLookIds[i] << " " << kLookIds[j];
    }
}

TEST_F(CLooksTest, OutOfRangeKeepsTheOffice2007Style)
{
    // Blue until an Office 2007 look is chosen.
    EXPECT_EQ(g_initialOffice2007Style, 0);

    struct CRow
    {
        int id;
        int style;
    };
    // Silver is 3 and aqua 2, although the menu lists aqua last.
    const CRow rows[] = {{ID_LOOK_OFFICE_2007_SILVER, 3},
                         {ID_LOOK_OFFICE_2007_BLACK, 1},
                         {ID_LOOK_OFFICE_2007_AQUA, 2},
                         {ID_LOOK_OFFICE_2007_BLUE, 0}};
    const int outOfRange[] = {0, -1, ID_LOOK_WIN_2000 - 1, ID_LOOK_OFFICE_2007_AQUA + 1, 32775};
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_TRUE(ApplyLook(row.id));
        EXPECT_EQ(CurrentOffice2007Style(), row.style);
        const CAppearance chosen = Current();

        // Another look leaves the Office 2007 style as it was...
        ASSERT_TRUE(ApplyLook(ID_LOOK_OFFICE_2003));
        EXPECT_EQ(CurrentOffice2007Style(), row.style);
        ASSERT_FALSE(Current() == chosen);

        // ...and any other value brings that very style back.
        for (int id : outOfRange) {
            SCOPED_TRACE(id);
            ApplyLook(ID_LOOK_WIN_2000);
            EXPECT_FALSE(ApplyLook(id));
            EXPECT_EQ(CurrentOffice2007Style(), row.style);
            EXPECT_TRUE(Current() == chosen);
        }
    }
}

TEST_F(CLooksTest, ManySwitchesLeaveOneStyleAlive)
{
    ASSERT_TRUE(ApplyLook(ID_LOOK_VS_2005));
    const qsizetype styles = qApp->findChildren<QStyle *>().size();
    QList<QPointer<QStyle>> first;
    for (QStyle *style : qApp->findChildren<QStyle *>())
        first.append(style);

    for (int i = 0; i < 100; ++i)
        ApplyLook(ID_LOOK_WIN_2000 - 1 + i % 11); // the nine looks and both neighbours
    ASSERT_TRUE(ApplyLook(ID_LOOK_VS_2005));
    QApplication::processEvents();

    EXPECT_EQ(qApp->findChildren<QStyle *>().size(), styles);
    EXPECT_LE(styles, 2) << "the style sheet's style and the one it wraps";
    for (const QPointer<QStyle> &style : first)
        EXPECT_TRUE(style.isNull()) << "a style replaced by the switches is still alive";
    EXPECT_EQ(BaseStyleName(), u"fusion");
}

} // namespace

// A widget style the user asked for stays under every look, whose colours and bars still
// change; without the request the looks set their own styles again.
TEST_F(CLooksTest, AStyleTheUserAskedForStays)
{
    ApplyLook(ID_LOOK_VS_2005);
    const QString own = BaseStyleName();
    QApplication::setStyle(QStringLiteral("Windows"));
    const QString requested = BaseStyleName();
    ASSERT_NE(requested, own);
    KeepRequestedStyle(true);
    for (int id : kLookIds) {
        ApplyLook(id);
        EXPECT_EQ(BaseStyleName(), requested) << id;
    }
    ApplyLook(ID_LOOK_OFFICE_2007_BLACK);
    const QRgb black = QApplication::palette().color(QPalette::Window).rgb();
    ApplyLook(ID_LOOK_OFFICE_2007_SILVER);
    EXPECT_NE(QApplication::palette().color(QPalette::Window).rgb(), black);
    EXPECT_FALSE(qApp->styleSheet().isEmpty());

    KeepRequestedStyle(false);
    ApplyLook(ID_LOOK_VS_2005);
    EXPECT_EQ(BaseStyleName(), own);
}
