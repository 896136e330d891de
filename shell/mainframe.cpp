#include "shell/mainframe.h"

#include "conversation/palaverdocclient.h"
#include "conversation/palaverview.h"
#include "conversation/saywnd.h"
#include "framework/cmdupdates.h"
#include "framework/document.h"
#include "framework/editstate.h"
#include "framework/mdichild.h"
#include "framework/winapp.h"
#include "res/icons.h"
#include "res/menus.h"
#include "res/resource.h"
#include "res/settings.h"
#include "res/strings.h"
#include "res/toolbars.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/customize.h"
#include "shell/finddlg.h"
#include "shell/indicators.h"
#include "shell/looks.h"
#include "shell/notifier.h"
#include "shell/searchwnd.h"
#include "shell/toolbardrag.h"
#include "shell/toolbarmodel.h"
#include "shell/windowmanager.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace {

// The version of the saved state of the bars and panes.
constexpr int kWorkspaceVersion = 1;

// The widget that edit commands act on: a focused text field, else the view.
QWidget *EditTarget(CMainFrame *frame)
{
    QWidget *focus = QApplication::focusWidget();
    if (focus && frame->isAncestorOf(focus) &&
        (qobject_cast<QTextEdit *>(focus) || qobject_cast<QPlainTextEdit *>(focus) ||
         qobject_cast<QLineEdit *>(focus)))
        return focus;
    CMDIChildWndEx *child = frame->GetActiveFrame();
    return child ? child->GetActiveView() : nullptr;
}

CPalaverView *ActiveView(const CMainFrame *frame)
{
    CMDIChildWndEx *child = frame->GetActiveFrame();
    return child ? qobject_cast<CPalaverView *>(child->GetActiveView()) : nullptr;
}

} // namespace

CMainFrame::CMainFrame()
    : m_notifier(new CNotifier(this))
{
    CPalaverApp::Instance()->m_nAppLook = Settings::ApplicationLook();
    connect(this, &CMDIFrameWndEx::ChildFrameAdded, this, &CMainFrame::WatchLines);
}

CMainFrame::~CMainFrame()
{
    // The dialog works on the toolbar model, which goes first among the children.
    delete m_customizeDlg;
}

bool CMainFrame::LoadFrame()
{
    setObjectName(QStringLiteral("MainFrame"));
    SetAppTitle(LoadString(IDR_MAINFRAME));
    setWindowIcon(LoadIcon(IDR_MAINFRAME));

    m_commands = new CCommandTable(this);
    OnApplicationLook(CPalaverApp::Instance()->m_nAppLook);
    CreateActions();
    if (!CreateMenuBar() || !CreateToolBar() || !CreateStatusBar() || !CreateDockingWindows())
        return false;
    CreateDocumentMenuButton();
    CCustomizeOptions::Load().Apply(this);
    // Automatic tab colours, from the look in effect.
    SetTabColours([](int index, bool current) {
        return AutoTabColour(CPalaverApp::Instance()->m_nAppLook, index, current);
    });
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks |
                   QMainWindow::AllowNestedDocks);
    RestoreWorkspace();
    CCommandUpdates::Register(this, [this] { m_commands->UpdateAll(); });
    return true;
}

void CMainFrame::CreateActions()
{
    CPalaverApp *app = CPalaverApp::Instance();
    CCommandTable &c = *m_commands;

    c.OnCommand(ID_FILE_NEW, [app] { app->OnFileNew(); });
    c.OnCommand(ID_FILE_OPEN, [app] { app->OnFileOpen(); });
    c.OnCommand(ID_FILE_CLOSE, [this] {
        if (CMDIChildWndEx *child = GetActiveFrame())
            child->close();
    });
    c.OnCommand(ID_FILE_SAVE, [this] {
        if (CDocument *doc = GetActiveDocument())
            doc->DoFileSave();
    });
    c.OnCommand(ID_FILE_SAVE_AS, [this] {
        if (CDocument *doc = GetActiveDocument())
            doc->DoSave({});
    });
    c.OnCommand(ID_FILE_PRINT_SETUP, [app] { app->OnFilePrintSetup(); });
    c.OnCommand(ID_FILE_PRINT, [this, app] {
        if (CPalaverView *view = ActiveView(this))
            view->OnFilePrint(app->Printer());
    });
    c.OnCommand(ID_FILE_PRINT_PREVIEW, [this, app] {
        if (CPalaverView *view = ActiveView(this))
            view->OnFilePrintPreview(app->Printer());
    });
    c.OnCommand(ID_APP_EXIT, [this] { close(); });
    c.OnCommand(ID_FILE_NEW_CLIENT, [app] { app->OnFileNewClient(); });
    c.OnCommand(ID_FILE_NEW_SERVER, [app] { app->OnFileNewServer(); });
    c.OnCommand(ID_FILE_RECONNECT, [this] {
        if (auto *client = qobject_cast<CPalaverDocClient *>(GetActiveDocument()))
            client->Reconnect();
    });
    c.OnUpdate(ID_FILE_RECONNECT, [this](QAction *a) {
        const auto *client = qobject_cast<CPalaverDocClient *>(GetActiveDocument());
        a->setEnabled(client && client->CanReconnect());
    });
    c.OnCommand(ID_APP_ABOUT, [app] { app->OnAppAbout(); });
    c.OnCommand(ID_VIEW_SEARCH_HISTORY, [this] { ShowSearchWindow(); });
    for (int id :
         {ID_FILE_CLOSE, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_PRINT, ID_FILE_PRINT_PREVIEW})
        c.OnUpdate(id, [this](QAction *a) { a->setEnabled(GetActiveDocument() != nullptr); });

    // Edit commands act on the focused text field, or else on the active chat view.
    const std::pair<int, const char *> edits[] = {{ID_EDIT_CUT, "cut"},
                                                  {ID_EDIT_COPY, "copy"},
                                                  {ID_EDIT_PASTE, "paste"},
                                                  {ID_EDIT_SELECT_ALL, "selectAll"},
                                                  {ID_EDIT_UNDO, "undo"}};
    for (const auto &[id, slot] : edits) {
        c.OnCommand(id, [this, slot = slot] {
            if (QWidget *target = EditTarget(this))
                QMetaObject::invokeMethod(target, slot);
        });
        // On the menu and the toolbar alike, as the view's context menu: Cut and Copy
        // need a selection to act on, Paste something on the clipboard it takes.
        c.OnUpdate(id, [this, id = id](QAction *a) {
            QWidget *target = EditTarget(this);
            switch (id) {
            case ID_EDIT_CUT:
            case ID_EDIT_COPY:
                a->setEnabled(CanTakeSelection(target, id == ID_EDIT_CUT));
                break;
            case ID_EDIT_PASTE:
                a->setEnabled(CanPasteInto(target));
                break;
            default:
                a->setEnabled(target != nullptr);
                break;
            }
        });
    }
    auto *find =
        new CFindController(this, [this]() -> QPlainTextEdit * { return ActiveView(this); });
    c.OnCommand(ID_EDIT_FIND, [find] { find->Find(); });
    c.OnCommand(ID_EDIT_REPEAT, [find] { find->FindNext(); });
    c.OnCommand(ID_EDIT_REPLACE, [find] { find->Replace(); });
    for (int id : {ID_EDIT_FIND, ID_EDIT_REPEAT, ID_EDIT_REPLACE})
        c.OnUpdate(id, [this](QAction *a) { a->setEnabled(ActiveView(this) != nullptr); });
    // Embedded pictures have no properties to edit.
    c.OnUpdate(ID_OLE_EDIT_PROPERTIES, [](QAction *a) { a->setEnabled(false); });

    // F6 and Shift+F6 move the focus between the chat view and the say pane.
    auto switchPane = [this] {
        QWidget *view = ActiveView(this);
        QWidget *say = m_wndSayWnd ? m_wndSayWnd->Edit() : nullptr;
        if (view && view->hasFocus() && say && say->isVisible())
            say->setFocus(Qt::ShortcutFocusReason);
        else if (view)
            view->setFocus(Qt::ShortcutFocusReason);
    };
    c.OnCommand(ID_NEXT_PANE, switchPane);
    c.OnCommand(ID_PREV_PANE, switchPane);

    c.OnCommand(ID_VIEW_STATUS_BAR, [this] { statusBar()->setVisible(!statusBar()->isVisible()); });
    c.Action(ID_VIEW_STATUS_BAR)->setCheckable(true);
    c.OnUpdate(ID_VIEW_STATUS_BAR, [this](QAction *a) { a->setChecked(statusBar()->isVisible()); });

    auto *looks = new QActionGroup(this);
    looks->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (int id = ID_LOOK_WIN_2000; id <= ID_LOOK_OFFICE_2007_AQUA; ++id) {
        QAction *look = c.Action(id);
        look->setCheckable(true);
        looks->addAction(look);
        c.OnCommand(id, [this, id] { OnApplicationLook(id); });
        c.OnUpdate(id,
                   [id](QAction *a) { a->setChecked(CPalaverApp::Instance()->m_nAppLook == id); });
    }

    c.OnCommand(ID_VIEW_CUSTOMIZE, [this] { ShowCustomizeDialog(); });
    c.Action(ID_VIEW_CUSTOMIZE)->setText(LoadString(IDS_TOOLBAR_CUSTOMIZE));
    c.OnCommand(ID_WINDOW_MANAGER, [this] {
        CWindowManagerDlg dlg(
            this,
            [](CMDIChildWndEx *child) {
                CDocument *doc = child->GetActiveDocument();
                return doc && doc->DoFileSave();
            },
            this);
        dlg.exec();
    });
    c.Action(ID_WINDOW_MANAGER)->setText(LoadString(IDS_WINDOWS_MANAGER));
}

bool CMainFrame::CreateMenuBar()
{
    const auto fill = [this](QMenu *menu, const CMenuItem &item) {
        // The toolbars-and-panes submenu lists what there is each time it opens.
        if (item.IsPopup() && !item.m_items.empty() &&
            item.m_items.front().m_id == ID_VIEW_TOOLBAR) {
            QMenu *sub = menu->addMenu(item.m_text);
            connect(sub, &QMenu::aboutToShow, this, [this, sub] { FillToolbarsMenu(sub); });
            return true;
        }
        // The recent files go where the placeholder stands; it shows only while there are none.
        if (item.m_id == ID_FILE_MRU_FILE1) {
            m_fileMenu = menu;
            m_recentPlaceholder = new QAction(item.m_text, this);
            m_recentPlaceholder->setEnabled(false);
            m_recentPlaceholder->setStatusTip(CommandPrompt(ID_FILE_MRU_FILE1));
            menu->addAction(m_recentPlaceholder);
            return true;
        }
        return false;
    };
    for (const CMenuItem &popup : LoadMenu(IDR_MAINFRAME)) {
        QMenu *menu = menuBar()->addMenu(popup.m_text);
        m_commands->FillMenu(menu, popup, fill);
    }
    menuBar()->setObjectName(QStringLiteral("MenuBar"));
    UpdateRecentFiles();
    return m_fileMenu != nullptr;
}

bool CMainFrame::CreateToolBar()
{
    m_wndToolBar = new QToolBar(LoadString(IDS_TOOLBAR_STANDARD), this);
    m_wndToolBar->setObjectName(QStringLiteral("StandardToolBar"));
    m_wndToolBar->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);
    m_toolbars = new CToolbarModel(this, m_commands, m_wndToolBar);
    m_toolbarDrag = new CToolbarDrag(m_toolbars, [this] { return !m_customizeDlg.isNull(); });
    return true;
}

void CMainFrame::ShowCustomizeDialog()
{
    if (!m_customizeDlg) {
        m_customizeDlg = new CCustomizeDlg(m_toolbars, m_commands, this);
        connect(m_toolbarDrag, &CToolbarDrag::ButtonPicked, m_customizeDlg,
                &CCustomizeDlg::PickButton);
    }
    m_customizeDlg->show();
    m_customizeDlg->raise();
    m_customizeDlg->activateWindow();
}

void CMainFrame::ShowSearchWindow()
{
    if (!m_searchWnd) {
        const CPalaverApp *app = CPalaverApp::Instance();
        m_searchWnd = new CSearchWnd(app->SearchIndex(), app->SearchProblem(), this);
    }
    m_searchWnd->show();
    m_searchWnd->raise();
    m_searchWnd->activateWindow();
    m_searchWnd->Field()->setFocus(Qt::ShortcutFocusReason);
}

bool CMainFrame::CreateStatusBar()
{
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar"));
    m_idleText = new QLabel(LoadString(AFX_IDS_IDLEMESSAGE), bar);
    bar->addWidget(m_idleText, 1);
    const int ids[] = {ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL};
    for (std::size_t i = 0; i < m_indicators.size(); ++i) {
        auto *label = new QLabel(bar);
        label->setObjectName(QStringLiteral("Indicator%1").arg(ids[i]));
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(LoadString(ids[i])) + 12);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        bar->addPermanentWidget(label);
        m_indicators[i] = label;
    }
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CMainFrame::UpdateIndicators);
    timer->start(250);
    UpdateIndicators();
    return true;
}

bool CMainFrame::CreateDockingWindows()
{
    m_wndSayWnd = new CSayWnd(this);
    if (!m_wndSayWnd->Create(QStringLiteral("発言ウィンドウ"), this, QSize(200, 200),
                             ID_VIEW_SAYWND, QStringLiteral("SayPane")) ||
        !m_wndSayWnd->OnCreate())
        return false;
    m_wndSayWnd->setWindowIcon(
        LoadIcon(CPalaverApp::Instance()->m_bHiColorIcons ? IDI_SAY_WND_HC : IDI_SAY_WND));
    addDockWidget(Qt::RightDockWidgetArea, m_wndSayWnd);
    // What the user says comes back from the server: no news to be notified of.
    connect(m_wndSayWnd, &CSayWnd::Said, m_notifier, &CNotifier::NoteSaid);
    resizeDocks({m_wndSayWnd}, {200}, Qt::Horizontal);
    return true;
}

void CMainFrame::CreateDocumentMenuButton()
{
    // The menu of open windows at the right end of the tab area.
    m_documentMenuButton = new QToolButton(MdiArea());
    m_documentMenuButton->setObjectName(QStringLiteral("DocumentMenuButton"));
    m_documentMenuButton->setArrowType(Qt::DownArrow);
    m_documentMenuButton->setAutoRaise(true);
    m_documentMenuButton->setPopupMode(QToolButton::InstantPopup);
    m_documentMenuButton->setToolTip(QStringLiteral("開いているウィンドウ"));
    auto *menu = new QMenu(m_documentMenuButton);
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { FillWindowsMenu(menu); });
    m_documentMenuButton->setMenu(menu);
    MdiArea()->installEventFilter(this);
    connect(this, &CMDIFrameWndEx::ActiveFrameChanged, this, &CMainFrame::PlaceDocumentMenuButton);
    CCommandUpdates::Register(m_documentMenuButton, [this] { PlaceDocumentMenuButton(); });
    PlaceDocumentMenuButton();
}

void CMainFrame::PlaceDocumentMenuButton()
{
    // The tab bar leaves room for the button at its right end.
    const bool tabbed = MdiArea()->viewMode() == QMdiArea::TabbedView;
    const int side = 22;
    if (auto *tabs = MdiArea()->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Tabs carry no document icons (the windows keep theirs for sub-window view).
        for (int i = 0; i < tabs->count(); ++i) {
            if (!tabs->tabIcon(i).isNull())
                tabs->setTabIcon(i, QIcon());
        }
        tabs->setMaximumWidth(tabbed ? std::max(0, MdiArea()->width() - side - 2)
                                     : QWIDGETSIZE_MAX);
        const int height = tabs->isVisible() ? tabs->height() : side;
        m_documentMenuButton->setGeometry(MdiArea()->width() - side - 1, (height - side) / 2, side,
                                          side);
    }
    m_documentMenuButton->setVisible(tabbed && !ChildFrames().isEmpty());
    m_documentMenuButton->raise();
}

void CMainFrame::FillToolbarsMenu(QMenu *menu)
{
    menu->clear();
    for (QToolBar *toolbar : m_toolbars->Toolbars())
        menu->addAction(toolbar->toggleViewAction());
    QAction *say = m_wndSayWnd->toggleViewAction();
    say->setText(m_wndSayWnd->windowTitle());
    menu->addAction(say);
    menu->addSeparator();
    menu->addAction(m_commands->Action(ID_VIEW_CUSTOMIZE));
}

void CMainFrame::FillWindowsMenu(QMenu *menu)
{
    menu->clear();
    CMDIChildWndEx *active = GetActiveFrame();
    for (CMDIChildWndEx *child : ChildFrames()) {
        QAction *action = menu->addAction(child->windowTitle());
        action->setCheckable(true);
        action->setChecked(child == active);
        connect(action, &QAction::triggered, this,
                [this, child] { MdiArea()->setActiveSubWindow(child); });
    }
    menu->addSeparator();
    menu->addAction(m_commands->Action(ID_WINDOW_MANAGER));
}

QMenu *CMainFrame::createPopupMenu()
{
    auto *menu = new QMenu(this);
    FillToolbarsMenu(menu);
    return menu;
}

bool CMainFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == MdiArea() && event->type() == QEvent::Resize)
        PlaceDocumentMenuButton();
    return CMDIFrameWndEx::eventFilter(watched, event);
}

// Lines that arrive in a window mark its tab unless it is the current one; in a client
// window, while the main window is not the active window, the server's messages also show a
// notification (the window's own news, its errors and retries, do not).
void CMainFrame::WatchLines(CMDIChildWndEx *frame)
{
    auto *doc = qobject_cast<CPalaverDoc *>(frame->GetActiveDocument());
    if (!doc)
        return;
    connect(doc, &CPalaverDoc::LinesArrived, frame,
            [this, frame](int count, const QString &) { NoteNewLines(frame, count); });
    if (auto *client = qobject_cast<CPalaverDocClient *>(doc)) {
        connect(client, &CPalaverDocClient::MessageArrived, frame,
                [this, frame, client](const QString &text) {
                    if (!isActiveWindow() && Settings::Notifications())
                        m_notifier->Notify(frame, client->GetTitle(), text);
                });
    }
}

void CMainFrame::UpdateIndicators()
{
    const CLockKeys keys = QueryLockKeys();
    const bool on[] = {keys.m_caps, keys.m_num, keys.m_scroll};
    const int ids[] = {ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL};
    for (std::size_t i = 0; i < m_indicators.size(); ++i)
        m_indicators[i]->setText(on[i] ? LoadString(ids[i]) : QString());
}

void CMainFrame::OnApplicationLook(int id)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CPalaverApp::Instance()->m_nAppLook = id;
    ApplyLook(id);
    for (QWidget *widget : QApplication::topLevelWidgets())
        widget->update();
    Settings::SetApplicationLook(id);
    QApplication::restoreOverrideCursor();
}

void CMainFrame::UpdateRecentFiles()
{
    if (!m_fileMenu)
        return;
    qDeleteAll(m_recentActions);
    m_recentActions.clear();
    const QStringList &files = CPalaverApp::Instance()->RecentFiles();
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString path = files[i];
        // An '&' of the file name is shown, not taken for a second access key.
        const QString name = QFileInfo(path).fileName().replace(QLatin1Char('&'), "&&");
        auto *action = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(name), this);
        action->setStatusTip(CommandPrompt(ID_FILE_MRU_FILE1 + int(i)));
        action->setToolTip(path);
        connect(action, &QAction::triggered, this,
                [path] { CPalaverApp::Instance()->OpenDocumentFile(path); });
        m_fileMenu->insertAction(m_recentPlaceholder, action);
        m_recentActions.append(action);
    }
    m_recentPlaceholder->setVisible(files.isEmpty());
}

void CMainFrame::RestoreWorkspace()
{
    QSettings profile;
    m_toolbars->Restore(profile);
    const Settings::CWorkspace workspace = Settings::Workspace();
    if (!restoreGeometry(workspace.m_geometry))
        resize(1000, 680);
    restoreState(workspace.m_state, kWorkspaceVersion);
}

void CMainFrame::SaveWorkspace() const
{
    QSettings profile;
    m_toolbars->Save(profile);
    Settings::SetWorkspace({saveGeometry(), saveState(kWorkspaceVersion)});
}

void CMainFrame::closeEvent(QCloseEvent *event)
{
    CMDIFrameWndEx::closeEvent(event);
    if (event->isAccepted())
        SaveWorkspace();
}
