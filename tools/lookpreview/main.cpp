// A window shaped like the program's main frame (menu bar, standard toolbar, two
// tabbed chat windows, the say pane on the right, the status bar) in the look given
// on the command line. The look menu switches looks as the program does.
//
//   palaver-lookpreview [LOOK] [--menu | --file-menu] [--empty] [--time N]
//
// LOOK is a look command (210-218, default 214; other numbers too, to see how they
// are handled). --menu opens the look menu after start, --file-menu the File menu,
// for a screenshot of the menus; --empty closes the chat windows, to show the bare
// document area. --time N switches through the nine looks N times and prints the mean time
// of one switch, repaint included.

#include "res/resource.h"
#include "res/toolbars.h"
#include "shell/looks.h"

#include <QActionGroup>
#include <QApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

struct CLookItem
{
    int id;
    const char *text;
};

constexpr CLookItem kLooks[] = {
    {ID_LOOK_WIN_2000, "Windows 2000(&2)"},
    {ID_LOOK_OFFICE_XP, "Office XP(&X)"},
    {ID_LOOK_WIN_XP, "Windows XP(&W)"},
    {ID_LOOK_OFFICE_2003, "Office 2003(&3)"},
    {ID_LOOK_VS_2005, "Visual Studio .NET 2005(&5)"},
};

constexpr CLookItem kOffice2007Looks[] = {
    {ID_LOOK_OFFICE_2007_BLUE, "ブルー スタイル(&B)"},
    {ID_LOOK_OFFICE_2007_BLACK, "ブラック スタイル(&L)"},
    {ID_LOOK_OFFICE_2007_SILVER, "シルバー スタイル(&S)"},
    {ID_LOOK_OFFICE_2007_AQUA, "アクア スタイル(&A)"},
};

QString Tr(const char *text)
{
    return QString::fromUtf8(text);
}

class CPreviewWindow : public QMainWindow
{
public:
    explicit CPreviewWindow(int look)
    {
        setWindowTitle(Tr("Palaver - localhost:10000"));
        CreateMenus(look);
        CreateToolBar();
        CreateDocuments();
        CreateSayPane();
        CreateStatusBar();
        resize(960, 640);
    }

    void CloseDocuments()
    {
        m_area->closeAllSubWindows();
        m_windowsButton->hide();
    }

    QMenu *ViewMenu() const { return m_viewMenu; }
    QMenu *LooksMenu() const { return m_looksMenu; }
    QMenu *Office2007Menu() const { return m_office2007Menu; }

private:
    void CreateMenus(int look)
    {
        QMenu *file = menuBar()->addMenu(Tr("ファイル(&F)"));
        file->addAction(CommandIcon(ID_FILE_NEW), Tr("新規作成(&N)\tCtrl+N"));
        file->addAction(CommandIcon(ID_FILE_OPEN), Tr("開く(&O)...\tCtrl+O"));
        file->addAction(Tr("閉じる(&C)"));
        file->addSeparator();
        file->addAction(Tr("プリンタの設定(&R)..."));
        file->addSeparator();
        file->addAction(Tr("最近使ったファイル"))->setEnabled(false);
        file->addSeparator();
        file->addAction(Tr("アプリケーションの終了(&X)"), this, &QWidget::close);
        file->addAction(Tr("クライアント新規接続(&C)"));
        file->addAction(Tr("サーバー新規起動(&S)"));

        m_viewMenu = menuBar()->addMenu(Tr("表示(&V)"));
        QMenu *bars = m_viewMenu->addMenu(Tr("ツール バーとドッキング ウィンドウ(&T)"));
        QAction *toolbarItem = bars->addAction(Tr("標準"));
        toolbarItem->setCheckable(true);
        toolbarItem->setChecked(true);
        QAction *paneItem = bars->addAction(Tr("発言ウィンドウ"));
        paneItem->setCheckable(true);
        paneItem->setChecked(true);
        bars->addSeparator();
        bars->addAction(Tr("カスタマイズ..."));
        QAction *statusItem = m_viewMenu->addAction(Tr("ステータス バー(&S)"));
        statusItem->setCheckable(true);
        statusItem->setChecked(true);

        m_looksMenu = m_viewMenu->addMenu(Tr("アプリケーションの外観(&A)"));
        auto *group = new QActionGroup(this);
        auto add = [this, group, look](QMenu *menu, const CLookItem &item) {
            QAction *action = menu->addAction(Tr(item.text));
            action->setCheckable(true);
            action->setChecked(item.id == look);
            group->addAction(action);
            connect(action, &QAction::triggered, this, [id = item.id] { ApplyLook(id); });
        };
        for (const CLookItem &item : kLooks)
            add(m_looksMenu, item);
        m_office2007Menu = m_looksMenu->addMenu(Tr("Office 2007(&7)"));
        for (const CLookItem &item : kOffice2007Looks)
            add(m_office2007Menu, item);

        QMenu *help = menuBar()->addMenu(Tr("ヘルプ(&H)"));
        help->addAction(CommandIcon(ID_APP_ABOUT), Tr("バージョン情報 Palaver(&A)..."));
    }

    void CreateToolBar()
    {
        QToolBar *bar = addToolBar(Tr("標準"));
        bar->setObjectName(QStringLiteral("StandardToolBar"));
        bar->setIconSize(QSize(16, 16));
        const struct
        {
            int id;
            const char *tip;
        } buttons[] = {{ID_FILE_NEW, "新規作成"},    {ID_FILE_OPEN, "開く"},
                       {ID_FILE_SAVE, "上書き保存"}, {0, nullptr},
                       {ID_EDIT_CUT, "切り取り"},    {ID_EDIT_COPY, "コピー"},
                       {ID_EDIT_PASTE, "貼り付け"},  {0, nullptr},
                       {ID_FILE_PRINT, "印刷"},      {ID_APP_ABOUT, "バージョン情報"}};
        for (const auto &button : buttons) {
            if (button.id == 0)
                bar->addSeparator();
            else
                bar->addAction(CommandIcon(button.id), Tr(button.tip));
        }
        bar->actions().at(4)->setEnabled(false); // Cut, with nothing selected

        // The customise button at the toolbar's end.
        auto *customize = new QToolButton(bar);
        customize->setArrowType(Qt::DownArrow);
        customize->setPopupMode(QToolButton::InstantPopup);
        customize->setToolTip(Tr("カスタマイズ..."));
        auto *menu = new QMenu(customize);
        menu->addAction(Tr("カスタマイズ..."));
        customize->setMenu(menu);
        bar->addWidget(customize);
    }

    void CreateDocuments()
    {
        m_area = new QMdiArea(this);
        m_area->setViewMode(QMdiArea::TabbedView);
        m_area->setTabsClosable(true);
        m_area->setTabsMovable(true);
        m_area->setDocumentMode(true);
        setCentralWidget(m_area);

        auto *server = new QTextEdit;
        server->setWindowTitle(Tr("server:10000"));
        server->setPlainText(Tr("サーバーを起動しました。ポート 10000 で待機しています。\n"
                                "127.0.0.1      >こんにちは、皆さん。\n"
                                "127.0.0.1      >今日の会議は三時からです。"));
        m_area->addSubWindow(server)->showMaximized();

        auto *client = new QTextEdit;
        client->setWindowTitle(Tr("localhost:10000"));
        client->setPlainText(Tr("localhost:10000 に接続しました。\n"
                                "こんにちは、皆さん。\n"
                                "今日の会議は三時からです。\n"
                                "了解しました。資料を用意しておきます。\n"
                                "English text and 日本語の混在した行 123 ABC"));
        QTextCursor cursor = client->textCursor();
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::Down);
        cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
        client->setTextCursor(cursor);
        m_area->addSubWindow(client)->showMaximized();

        // The menu of open windows at the right end of the tab area.
        auto *windows = new QToolButton(m_area);
        windows->setArrowType(Qt::DownArrow);
        windows->setAutoRaise(true);
        windows->setPopupMode(QToolButton::InstantPopup);
        auto *menu = new QMenu(windows);
        menu->addAction(Tr("server:10000"));
        menu->addAction(Tr("localhost:10000"));
        windows->setMenu(menu);
        m_windowsButton = windows;
    }

    void CreateSayPane()
    {
        auto *dock = new QDockWidget(Tr("発言ウィンドウ"), this);
        dock->setObjectName(QStringLiteral("SayPane"));
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *edit = new QPlainTextEdit;
        edit->setPlainText(Tr("よろしくお願いします。"));
        layout->addWidget(edit, 1);
        auto *say = new QPushButton(Tr("発言"));
        say->setFixedHeight(30);
        layout->addWidget(say);
        dock->setWidget(content);
        addDockWidget(Qt::RightDockWidgetArea, dock);
        resizeDocks({dock}, {200}, Qt::Horizontal);
    }

    void CreateStatusBar()
    {
        statusBar()->addWidget(new QLabel(Tr("レディ")), 1);
        for (const char *text : {"CAP", "NUM", "SCRL"}) {
            auto *label = new QLabel(Tr(text));
            label->setAlignment(Qt::AlignCenter);
            label->setMinimumWidth(label->fontMetrics().horizontalAdvance(Tr(text)) + 12);
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            statusBar()->addPermanentWidget(label);
        }
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QMainWindow::resizeEvent(event);
        // The tab bar leaves room for the window menu button at its right end.
        if (!m_windowsButton)
            return;
        const int side = 22;
        if (auto *tabs = m_area->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly)) {
            tabs->setMaximumWidth(std::max(0, m_area->width() - side - 2));
            m_windowsButton->setGeometry(m_area->width() - side - 1, (tabs->height() - side) / 2,
                                         side, side);
        }
    }

    QMdiArea *m_area = nullptr;
    QToolButton *m_windowsButton = nullptr;
    QMenu *m_viewMenu = nullptr;
    QMenu *m_looksMenu = nullptr;
    QMenu *m_office2007Menu = nullptr;
};

void TimeSwitches(int rounds)
{
    QElapsedTimer timer;
    double worst = 0;
    timer.start();
    for (int round = 0; round < rounds; ++round) {
        for (int id = ID_LOOK_WIN_2000; id <= ID_LOOK_OFFICE_2007_AQUA; ++id) {
            QElapsedTimer one;
            one.start();
            ApplyLook(id);
            QApplication::processEvents(); // relayout and repaint
            worst = std::max(worst, one.nsecsElapsed() / 1e6);
        }
    }
    const double mean = timer.nsecsElapsed() / 1e6 / (rounds * 9);
    std::printf("%d switches: mean %.1f ms, worst %.1f ms\n", rounds * 9, mean, worst);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int look = ID_LOOK_VS_2005;
    bool openMenu = false;
    bool openFileMenu = false;
    bool empty = false;
    int timeRounds = 0;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--menu")
            openMenu = true;
        else if (args[i] == u"--file-menu")
            openFileMenu = true;
        else if (args[i] == u"--empty")
            empty = true;
        else if (args[i] == u"--time" && i + 1 < args.size())
            timeRounds = args[++i].toInt();
        else
            look = args[i].toInt();
    }

    CPreviewWindow window(look);
    if (!ApplyLook(look))
        std::printf("%d is no look: Office 2007 style %d\n", look, CurrentOffice2007Style());
    window.show();
    if (empty)
        window.CloseDocuments();

    if (timeRounds > 0) {
        QTimer::singleShot(500, &window, [&window, timeRounds, look] {
            TimeSwitches(timeRounds);
            ApplyLook(look);
            window.close();
        });
    }
    if (openFileMenu) {
        QTimer::singleShot(300, &window, [&window] {
            QMenu *file = window.menuBar()->actions().at(0)->menu();
            window.menuBar()->setActiveAction(file->menuAction());
        });
        QTimer::singleShot(700, &window, [&window] {
            QMenu *file = window.menuBar()->actions().at(0)->menu();
            file->setActiveAction(file->actions().at(1));
        });
    }
    if (openMenu) {
        QTimer::singleShot(300, &window, [&window] {
            window.menuBar()->setActiveAction(window.ViewMenu()->menuAction());
        });
        QTimer::singleShot(700, &window, [&window] {
            window.ViewMenu()->setActiveAction(window.LooksMenu()->menuAction());
            const QRect item = window.ViewMenu()->actionGeometry(window.LooksMenu()->menuAction());
            window.LooksMenu()->popup(window.ViewMenu()->mapToGlobal(item.topRight()));
        });
        QTimer::singleShot(1100, &window, [&window] {
            QMenu *looks = window.LooksMenu();
            looks->setActiveAction(window.Office2007Menu()->menuAction());
            const QRect item = looks->actionGeometry(window.Office2007Menu()->menuAction());
            window.Office2007Menu()->popup(looks->mapToGlobal(item.topRight()));
        });
    }
    return app.exec();
}
