// What a screen reader finds in the main window: the accessibility tree, walked from the
// frame's interface as the platform's bridge walks it, in the states the toolbars can be in.

#include "conversation/dlgclient.h"
#include "conversation/dlgname.h"
#include "conversation/dlgserver.h"
#include "framework/document.h"
#include "framework/mdichild.h"
#include "res/resource.h"
#include "shell/commands.h"
#include "shell/customize.h"
#include "shell/mainframe.h"
#include "shell/toolbardrag.h"
#include "shell/toolbarmodel.h"
#include "tests/support/started_app.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDragEnterEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// A node of the tree and the node that lists it.
struct CNode
{
    QAccessibleInterface *m_node;
    QAccessibleInterface *m_parent;
};

// Every node below root, parents before children. A tree that loops or never ends fails
// the test instead of hanging it.
std::vector<CNode> Tree(QAccessibleInterface *root)
{
    constexpr std::size_t kMaxNodes = 5000;
    std::vector<CNode> nodes{{root, nullptr}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        QAccessibleInterface *node = nodes[i].m_node;
        for (int c = 0; c < node->childCount(); ++c) {
            if (QAccessibleInterface *child = node->child(c))
                nodes.push_back({child, node});
        }
        if (nodes.size() > kMaxNodes) {
            ADD_FAILURE() << "the tree has more than " << kMaxNodes << " nodes";
            break;
        }
    }
    return nodes;
}

bool IsButton(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
        return true;
    default:
        return false;
    }
}

std::string Describe(const CNode &node)
{
    const QObject *object = node.m_node->object();
    return QStringLiteral("%1 \"%2\" (%3 %4) in \"%5\"")
        .arg(int(node.m_node->role()))
        .arg(node.m_node->text(QAccessible::Name), object ? object->metaObject()->className() : "?",
             object ? object->objectName() : QString(),
             node.m_parent ? node.m_parent->text(QAccessible::Name) : QString())
        .toStdString();
}

QToolButton *ExtensionButton(QToolBar *toolbar)
{
    return toolbar->findChild<QToolButton *>(QStringLiteral("qt_toolbar_ext_button"),
                                             Qt::FindDirectChildrenOnly);
}

// What a toolbar shows, in order: "-" for a separator, a button by the name its text
// gives it, the extension button by its own name.
QStringList Shown(QToolBar *toolbar)
{
    QStringList shown;
    for (QAction *action : toolbar->actions()) {
        QWidget *widget = toolbar->widgetForAction(action);
        if (!widget || !widget->isVisible())
            continue;
        shown << (action->isSeparator() ? QStringLiteral("-") : action->iconText());
    }
    if (QToolButton *extension = ExtensionButton(toolbar); extension && extension->isVisible())
        shown << extension->accessibleName();
    return shown;
}

// What the tree lists below a toolbar, in the same terms.
QStringList Listed(QAccessibleInterface *toolbar)
{
    QStringList listed;
    for (int i = 0; i < toolbar->childCount(); ++i) {
        QAccessibleInterface *child = toolbar->child(i);
        listed << (child->role() == QAccessible::Separator ? QStringLiteral("-")
                                                           : child->text(QAccessible::Name));
    }
    return listed;
}

// One state of the main window and how it is reached from the started program.
struct CState
{
    std::string m_name;
    std::function<void(CMainFrame &)> m_enter;
};

void PrintTo(const CState &state, std::ostream *out)
{
    *out << state.m_name;
}

// The buttons of toolbar that are on it but not shown.
int HiddenButtons(QToolBar *toolbar)
{
    int hidden = 0;
    for (QAction *action : toolbar->actions()) {
        if (QWidget *widget = toolbar->widgetForAction(action); widget && !widget->isVisible())
            ++hidden;
    }
    return hidden;
}

// More buttons than the narrowest window has room for: some are left off, and the
// extension button shows.
void Narrow(CMainFrame &frame)
{
    QToolBar *standard = frame.StandardToolBar();
    for (int id : {ID_FILE_NEW_CLIENT, ID_FILE_NEW_SERVER, ID_FILE_RECONNECT, ID_FILE_CLOSE,
                   ID_EDIT_FIND, ID_EDIT_REPLACE, ID_EDIT_REPEAT, ID_FILE_SAVE_AS})
        frame.ToolbarModel()->InsertButton(standard, -1, id);
    frame.resize(120, 400);
    ASSERT_TRUE(PumpUntil([standard] {
        QToolButton *extension = ExtensionButton(standard);
        return extension && extension->isVisible() && HiddenButtons(standard) > 0;
    }));
}

std::vector<CState> States()
{
    std::vector<CState> states = {
        {"Started", [](CMainFrame &) {}},
        // Every change rebuilds a toolbar's buttons; the buttons it replaced are gone
        // only once the event loop has run.
        {"ButtonsChanged",
         [](CMainFrame &frame) {
             CToolbarModel &c = *frame.ToolbarModel();
             QToolBar *standard = frame.StandardToolBar();
             c.RemoveButton(standard, 1);
             c.InsertButton(standard, 0, ID_EDIT_FIND);
             c.MoveButton(standard, 0, standard, 4);
         }},
        // Its name follows a rename after a screen reader first asked for it.
        {"UserToolbar",
         [](CMainFrame &frame) {
             CToolbarModel &c = *frame.ToolbarModel();
             QToolBar *user = c.CreateUserToolbar(QString());
             for (int id : {ID_FILE_NEW_CLIENT, ID_SEPARATOR, ID_EDIT_FIND, ID_APP_ABOUT})
                 c.InsertButton(user, -1, id);
             ASSERT_TRUE(QAccessible::queryAccessibleInterface(user));
             c.RenameUserToolbar(user, QStringLiteral("接続"));
         }},
        {"ToolbarHidden",
         [](CMainFrame &frame) { frame.StandardToolBar()->toggleViewAction()->trigger(); }},
        {"CommandInvisible",
         [](CMainFrame &frame) {
             frame.Commands()->Action(ID_FILE_SAVE)->setVisible(false);
             QToolBar *standard = frame.StandardToolBar();
             EXPECT_TRUE(PumpUntil([standard] { return HiddenButtons(standard) == 1; }));
         }},
        {"TextLabels",
         [](CMainFrame &frame) {
             CCustomizeOptions options;
             options.m_textLabels = true;
             options.Apply(&frame);
         }},
        {"CustomizeDialogOpen", [](CMainFrame &frame) { frame.ShowCustomizeDialog(); }},
        // A command dragged over a toolbar and away again leaves the drop marker hidden.
        {"DraggedOver",
         [](CMainFrame &frame) {
             QMimeData mime;
             mime.setData(CToolbarDrag::CommandMime, QByteArray::number(ID_EDIT_FIND));
             QDragEnterEvent enter(QPoint(20, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                                   Qt::NoModifier);
             QApplication::sendEvent(frame.StandardToolBar(), &enter);
             QDragLeaveEvent leave;
             QApplication::sendEvent(frame.StandardToolBar(), &leave);
             EXPECT_TRUE(frame.StandardToolBar()->findChild<QWidget *>("DropMarker"));
         }},
        {"Narrow", Narrow},
        // The extension button still opens up the buttons that did not fit.
        {"NarrowExpanded",
         [](CMainFrame &frame) {
             ASSERT_NO_FATAL_FAILURE(Narrow(frame));
             QToolButton *extension = ExtensionButton(frame.StandardToolBar());
             ASSERT_TRUE(extension && extension->isVisible());
             QAccessibleInterface *button = QAccessible::queryAccessibleInterface(extension);
             ASSERT_TRUE(button && button->actionInterface());
             ASSERT_TRUE(button->actionInterface()->actionNames().contains(
                 QAccessibleActionInterface::toggleAction()));
             // Open, closed again, and open for the walk.
             QToolBar *standard = frame.StandardToolBar();
             for (bool open : {true, false, true}) {
                 button->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
                 ASSERT_TRUE(PumpUntil([standard, open] {
                     return (HiddenButtons(standard) == 0) == open;
                 })) << open;
                 EXPECT_EQ(extension->isChecked(), open);
             }
         }},
    };
    for (int look = ID_LOOK_WIN_2000; look <= ID_LOOK_OFFICE_2007_AQUA; ++look)
        states.push_back({"Look" + std::to_string(look),
                          [look](CMainFrame &frame) { frame.OnApplicationLook(look); }});
    return states;
}

class ToolbarAccessibilityTest : public PalaverTest::CStartedApp,
                                 public ::testing::WithParamInterface<CState>
{
protected:
    void SetUp() override
    {
        // Each state starts from the toolbars of a first start, not from those the
        // state before left in the profile.
        QSettings().clear();
        CStartedApp::SetUp();
    }

    // Fails on every button, and every child of a toolbar, that the tree lists though it
    // is not on screen; each toolbar lists what it shows, in order, by name.
    void ExpectTreeShowsScreen(const char *when)
    {
        SCOPED_TRACE(when);
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(m_frame);
        ASSERT_TRUE(root);
        std::vector<QToolBar *> seen;
        for (const CNode &node : Tree(root)) {
            QAccessibleInterface *parent = node.m_parent;
            if (IsButton(node.m_node->role()) ||
                (parent && parent->role() == QAccessible::ToolBar)) {
                const auto *widget = qobject_cast<QWidget *>(node.m_node->object());
                EXPECT_TRUE(widget && widget->isVisible() && !node.m_node->state().invisible)
                    << "not on screen: " << Describe(node);
            }
            auto *toolbar = qobject_cast<QToolBar *>(node.m_node->object());
            if (!toolbar)
                continue;
            seen.push_back(toolbar);
            const std::string name = toolbar->objectName().toStdString();
            EXPECT_EQ(node.m_node->text(QAccessible::Name), toolbar->windowTitle()) << name;
            const QStringList listed = Listed(node.m_node);
            EXPECT_EQ(listed.join(" | ").toStdString(), Shown(toolbar).join(" | ").toStdString())
                << name;
            for (const QString &item : listed)
                EXPECT_TRUE(!item.isEmpty() && !item.contains('&'))
                    << name << ": " << listed.join(" | ").toStdString();
        }
        for (QToolBar *toolbar : m_frame->ToolbarModel()->Toolbars())
            EXPECT_EQ(std::count(seen.begin(), seen.end(), toolbar), 1)
                << toolbar->objectName().toStdString();
    }
};

TEST_P(ToolbarAccessibilityTest, TreeListsOnlyWhatIsShown)
{
    ASSERT_NO_FATAL_FAILURE(GetParam().m_enter(*m_frame));
    ExpectTreeShowsScreen("at once");
    PumpFor(20ms);
    ExpectTreeShowsScreen("once the event loop ran");
    // A shown toolbar showed its buttons: the comparisons above were no empty ones.
    if (m_frame->StandardToolBar()->isVisible()) {
        EXPECT_GE(Shown(m_frame->StandardToolBar()).size(), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(States,
                         ToolbarAccessibilityTest,
                         ::testing::ValuesIn(States()),
                         [](const ::testing::TestParamInfo<CState> &info) {
                             return info.param.m_name;
                         });

// The nodes of root's tree with role and name.
int CountNodes(QAccessibleInterface *root, QAccessible::Role role, const QString &name)
{
    int found = 0;
    for (const CNode &node : Tree(root)) {
        if (node.m_node->role() == role && node.m_node->text(QAccessible::Name) == name)
            ++found;
    }
    return found;
}

using DocumentAreaAccessibilityTest = PalaverTest::CStartedApp;

// Each chat window's tab is in the tree under the window's title, walked from the frame
// as a screen reader walks it.
TEST_F(DocumentAreaAccessibilityTest, EachTabIsFoundByItsTitle)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList titles;
    for (const char *name : {"first.html", "second.html", "third.html"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<html><body><p>line</p></body></html>");
        file.close();
        CDocument *doc = m_app.OpenDocumentFile(file.fileName());
        ASSERT_TRUE(doc);
        titles << doc->GetTitle();
    }
    ASSERT_TRUE(PumpUntil([this] { return m_frame->TabBar() && m_frame->TabBar()->count() == 3; }));
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(m_frame);
    ASSERT_TRUE(root);
    for (const QString &title : titles)
        EXPECT_EQ(CountNodes(root, QAccessible::PageTab, title), 1) << title.toStdString();
}

// Every field of the connection and name dialogs is read out under the text of its label.
TEST(DialogAccessibility, EachFieldIsNamedByItsLabel)
{
    struct CField
    {
        const char *m_label;
        std::function<QLineEdit *(QDialog &)> m_field;
    };
    struct CDialogCase
    {
        std::function<std::unique_ptr<QDialog>()> m_make;
        std::vector<CField> m_fields;
    };
    const CDialogCase cases[] = {
        {[] { return std::make_unique<CDlgClient>(); },
         {{"接続先ホスト名", [](QDialog &d) { return static_cast<CDlgClient &>(d).HostEdit(); }},
          {"ポート番号", [](QDialog &d) { return static_cast<CDlgClient &>(d).PortEdit(); }}}},
        {[] { return std::make_unique<CDlgServer>(); },
         {{"ポート番号", [](QDialog &d) { return static_cast<CDlgServer &>(d).PortEdit(); }}}},
        {[] { return std::make_unique<CDlgName>(); },
         {{"発言の前に付ける名前 (空欄なら付けません)",
           [](QDialog &d) { return static_cast<CDlgName &>(d).NameEdit(); }}}},
    };
    for (const CDialogCase &c : cases) {
        std::unique_ptr<QDialog> dialog = c.m_make();
        SCOPED_TRACE(dialog->metaObject()->className());
        dialog->show();
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(dialog.get());
        ASSERT_TRUE(root);
        for (const CField &field : c.m_fields) {
            const QString label = QString::fromUtf8(field.m_label);
            QAccessibleInterface *named = nullptr;
            for (const CNode &node : Tree(root)) {
                if (node.m_node->role() == QAccessible::EditableText &&
                    node.m_node->text(QAccessible::Name) == label)
                    named = node.m_node;
            }
            ASSERT_TRUE(named) << field.m_label;
            EXPECT_EQ(named->object(), field.m_field(*dialog)) << field.m_label;
        }
        dialog->close();
    }
}

} // namespace
