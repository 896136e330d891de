#include "shell/customize.h"

#include "res/resource.h"
#include "res/toolbars.h"
#include "shell/commands.h"
#include "shell/looks.h"
#include "shell/toolbardrag.h"
#include "shell/toolbarmodel.h"
#include "tests/support/modal.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <functional>
#include <limits>
#include <memory>

#include <sys/stat.h>

using Button = CToolbarModel::CButton;
using PalaverTest::OnNextModal;
using namespace std::chrono_literals;

namespace {

// A main window with the command table, the standard toolbar, its model, the drag helper
// and the customisation dialog, as the frame makes them.
struct CFrame
{
    CFrame()
        : m_commands(new CCommandTable(&m_window))
        , m_standard(new QToolBar(QStringLiteral("標準"), &m_window))
    {
        m_standard->setObjectName(QStringLiteral("StandardToolBar"));
        m_standard->setIconSize(QSize(16, 16));
        m_window.addToolBar(Qt::TopToolBarArea, m_standard);
        m_model = new CToolbarModel(&m_window, m_commands, m_standard);
        m_drag = new CToolbarDrag(m_model, [this] { return !m_dialog.isNull(); });
    }
    ~CFrame() { delete m_dialog; }

    void ShowDialog()
    {
        if (!m_dialog) {
            m_dialog = new CCustomizeDlg(m_model, m_commands, &m_window);
            QObject::connect(m_drag, &CToolbarDrag::ButtonPicked, m_dialog,
                             &CCustomizeDlg::PickButton);
        }
        m_dialog->show();
    }

    QMainWindow m_window;
    CCommandTable *m_commands;
    QToolBar *m_standard;
    CToolbarModel *m_model = nullptr;
    CToolbarDrag *m_drag = nullptr;
    QPointer<CCustomizeDlg> m_dialog;
};

std::vector<Button> Defaults()
{
    std::vector<Button> buttons;
    for (int id : LoadToolBar(IDR_MAINFRAME_256))
        buttons.push_back(Button{id, -1});
    return buttons;
}

std::vector<Button> Plain(std::initializer_list<int> ids)
{
    std::vector<Button> buttons;
    for (int id : ids)
        buttons.push_back(Button{id, -1});
    return buttons;
}

// The toolbar itself shows what the customiser holds: one action per button in order,
// the command's own action unless a user image stands in, and the customise button last.
void ExpectShows(CFrame &frame, QToolBar *toolbar)
{
    const std::vector<Button> buttons = frame.m_model->Buttons(toolbar);
    const QList<QAction *> actions = toolbar->actions();
    ASSERT_EQ(actions.size(), qsizetype(buttons.size()) + 1) << toolbar->objectName().toStdString();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QAction *action = actions[qsizetype(i)];
        EXPECT_EQ(action, frame.m_model->ButtonAction(toolbar, int(i)));
        if (buttons[i].m_id == ID_SEPARATOR) {
            EXPECT_TRUE(action->isSeparator()) << i;
        } else if (buttons[i].m_image < 0) {
            EXPECT_EQ(action, frame.m_commands->Action(buttons[i].m_id)) << i;
        }
    }
    QAction *customize = actions.back();
    EXPECT_EQ(CCommandTable::CommandId(customize), ID_VIEW_CUSTOMIZE);
    EXPECT_EQ(customize->text(), "カスタマイズ...");
}

int IndexOf(CFrame &frame, QToolBar *toolbar, int id)
{
    const std::vector<Button> buttons = frame.m_model->Buttons(toolbar);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i].m_id == id)
            return int(i);
    }
    return -1;
}

// A bitmap of w x h whose 16 x 16 tiles are numbered left to right, top to bottom by
// their red value (10, 20, ...).
bool WriteTiles(const QString &path, int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(10 * (1 + (y / 16) * (w / 16) + x / 16) % 256, 0, 0));
    }
    return image.save(path, "BMP");
}

int TileRed(const QIcon &icon)
{
    return qRed(icon.pixmap(16, 16).toImage().pixel(8, 8));
}

class CustomizeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldDir = QDir::currentPath();
        // The user images come from the current directory: this one holds none unless a
        // test writes them.
        QDir::setCurrent(m_dir.path());
    }

    void TearDown() override { QDir::setCurrent(m_oldDir); }

    QString Path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    QString m_oldDir;
};

TEST_F(CustomizeTest, AtMostTenUserToolbarsEachWithTheCustomizeButton)
{
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    ExpectShows(frame, frame.m_standard);
    EXPECT_EQ(c.ControlId(frame.m_standard), AFX_IDW_TOOLBAR);

    for (int i = 0; i < CToolbarModel::MaxUserToolbars; ++i) {
        EXPECT_EQ(c.DefaultUserToolbarName(), QStringLiteral("ユーザー定義 %1").arg(i + 1));
        QToolBar *toolbar =
            c.CreateUserToolbar(i == 0 ? QString() : QStringLiteral("バー %1").arg(i));
        ASSERT_NE(toolbar, nullptr) << i;
        EXPECT_EQ(toolbar->objectName(), QStringLiteral("UserToolBar%1").arg(i));
        EXPECT_EQ(c.ControlId(toolbar), ID_USER_TOOLBAR_FIRST + i);
        EXPECT_EQ(frame.m_window.toolBarArea(toolbar), Qt::TopToolBarArea);
        ExpectShows(frame, toolbar);
    }
    EXPECT_EQ(c.Toolbars().front()->windowTitle(), "標準");
    EXPECT_EQ(c.Toolbars()[1]->windowTitle(), "ユーザー定義 1");
    EXPECT_EQ(c.CreateUserToolbar("11"), nullptr);
    EXPECT_TRUE(c.DefaultUserToolbarName().isEmpty());
    EXPECT_EQ(c.Toolbars().size(), 11);
    EXPECT_EQ(frame.m_window.findChildren<QToolBar *>().size(), 11);

    // A freed slot is taken again, under its own name and identifier.
    EXPECT_FALSE(c.DeleteUserToolbar(frame.m_standard));
    ASSERT_TRUE(c.DeleteUserToolbar(c.Toolbars()[4]));
    EXPECT_EQ(frame.m_window.findChildren<QToolBar *>().size(), 10);
    QToolBar *again = c.CreateUserToolbar("再作成");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->objectName(), "UserToolBar3");
    EXPECT_EQ(c.ControlId(again), ID_USER_TOOLBAR_FIRST + 3);
    EXPECT_EQ(c.Toolbars()[4], again);

    // Restored from the profile, every one has its customise button again.
    QSettings settings(Path("profile.ini"), QSettings::IniFormat);
    c.Save(settings);
    CFrame restored;
    restored.m_model->Restore(settings);
    const QList<QToolBar *> toolbars = restored.m_model->Toolbars();
    ASSERT_EQ(toolbars.size(), 11);
    for (int i = 1; i <= CToolbarModel::MaxUserToolbars; ++i) {
        EXPECT_EQ(toolbars[i]->objectName(), QStringLiteral("UserToolBar%1").arg(i - 1));
        EXPECT_EQ(toolbars[i]->windowTitle(), c.Toolbars()[i]->windowTitle());
        ExpectShows(restored, toolbars[i]);
    }
    EXPECT_EQ(restored.m_model->CreateUserToolbar("11"), nullptr);
}

TEST_F(CustomizeTest, ButtonChangesSurviveSaveAndRestore)
{
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    QToolBar *standard = frame.m_standard;
    EXPECT_EQ(c.Buttons(standard), Defaults());

    EXPECT_TRUE(c.InsertButton(standard, 0, ID_EDIT_FIND));
    EXPECT_FALSE(c.InsertButton(standard, 5, ID_EDIT_FIND)); // once per toolbar
    EXPECT_FALSE(c.InsertButton(standard, 0, 12345));        // no such command
    EXPECT_FALSE(
        c.InsertButton(standard, 0, ID_VIEW_CUSTOMIZE)); // the customise button is no button
    c.RemoveButton(standard, IndexOf(frame, standard, ID_APP_ABOUT));

    QToolBar *work = c.CreateUserToolbar("作業");
    QToolBar *empty = c.CreateUserToolbar("空");
    ASSERT_TRUE(work && empty);
    EXPECT_TRUE(c.InsertButton(work, -1, ID_FILE_NEW_SERVER));
    EXPECT_TRUE(c.InsertButton(work, -1, ID_SEPARATOR));
    EXPECT_TRUE(c.InsertButton(work, -1, ID_FILE_CLOSE));
    EXPECT_TRUE(c.InsertButton(work, -1, ID_FILE_NEW)); // on two toolbars at once
    EXPECT_TRUE(c.MoveButton(standard, IndexOf(frame, standard, ID_EDIT_CUT), work, 0));
    EXPECT_TRUE(c.MoveButton(work, 3, work, 0));      // Close to the front
    EXPECT_TRUE(c.MoveButton(work, 0, work, 4));      // and back before New
    EXPECT_FALSE(c.MoveButton(work, 0, work, 1));     // already there
    EXPECT_FALSE(c.MoveButton(work, 4, standard, 0)); // New is on the standard toolbar already
    EXPECT_TRUE(c.MoveButton(work, 1, standard, 99, true)); // copy to the end
    ASSERT_TRUE(c.RenameUserToolbar(work, "作業用"));

    const std::vector<Button> standardButtons =
        Plain({ID_EDIT_FIND, ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, 0, ID_EDIT_COPY,
               ID_EDIT_PASTE, 0, ID_FILE_PRINT, ID_FILE_NEW_SERVER});
    const std::vector<Button> workButtons =
        Plain({ID_EDIT_CUT, ID_FILE_NEW_SERVER, 0, ID_FILE_CLOSE, ID_FILE_NEW});
    EXPECT_EQ(c.Buttons(standard), standardButtons);
    EXPECT_EQ(c.Buttons(work), workButtons);
    for (QToolBar *toolbar : c.Toolbars())
        ExpectShows(frame, toolbar);

    QSettings settings(Path("profile.ini"), QSettings::IniFormat);
    c.Save(settings);
    {
        CFrame restored;
        restored.m_model->Restore(settings);
        const QList<QToolBar *> toolbars = restored.m_model->Toolbars();
        ASSERT_EQ(toolbars.size(), 3);
        EXPECT_EQ(restored.m_model->Buttons(toolbars[0]), standardButtons);
        EXPECT_EQ(toolbars[1]->windowTitle(), "作業用");
        EXPECT_EQ(restored.m_model->Buttons(toolbars[1]), workButtons);
        EXPECT_EQ(toolbars[2]->windowTitle(), "空");
        EXPECT_TRUE(restored.m_model->Buttons(toolbars[2]).empty());
        for (QToolBar *toolbar : toolbars)
            ExpectShows(restored, toolbar);
    }

    // An emptied standard toolbar stays empty; only a profile without it gives the defaults.
    while (!c.Buttons(standard).empty())
        c.RemoveButton(standard, 0);
    c.DeleteUserToolbar(work);
    c.Save(settings);
    {
        CFrame restored;
        restored.m_model->Restore(settings);
        EXPECT_TRUE(restored.m_model->Buttons(restored.m_standard).empty());
        ASSERT_EQ(restored.m_model->Toolbars().size(), 2);
        EXPECT_EQ(restored.m_model->Toolbars()[1]->objectName(), "UserToolBar1");
        ExpectShows(restored, restored.m_standard);
    }
    QSettings fresh(Path("fresh.ini"), QSettings::IniFormat);
    CFrame first;
    first.m_model->Restore(fresh);
    EXPECT_EQ(first.m_model->Buttons(first.m_standard), Defaults());
    EXPECT_EQ(first.m_model->Toolbars().size(), 1);
}

TEST_F(CustomizeTest, DamagedProfileKeepsWhatItCan)
{
    QSettings settings(Path("damaged.ini"), QSettings::IniFormat);
    settings.beginGroup("Toolbars");
    settings.setValue("Standard", "57600 abc 57600 -5:2 99999 0 57601:x 57603:2:1 57634:-7 126");
    settings.beginWriteArray("UserToolbars");
    const QVariant slotValues[] = {3, 3, 12, -1, "x", 0};
    for (int i = 0; i < 6; ++i) {
        settings.setArrayIndex(i);
        settings.setValue("Slot", slotValues[i]);
        settings.setValue("Name", QStringLiteral("壊 %1").arg(i));
        settings.setValue("Buttons", "57635 57635 0 0");
    }
    settings.endArray();
    settings.endGroup();

    CFrame frame;
    frame.m_model->Restore(settings);
    EXPECT_EQ(frame.m_model->Buttons(frame.m_standard), Plain({ID_FILE_NEW, 0, ID_EDIT_COPY}));
    const QList<QToolBar *> toolbars = frame.m_model->Toolbars();
    ASSERT_EQ(toolbars.size(), 3);
    EXPECT_EQ(toolbars[1]->objectName(), "UserToolBar0");
    EXPECT_EQ(toolbars[1]->windowTitle(), "壊 5");
    EXPECT_EQ(toolbars[2]->objectName(), "UserToolBar3");
    EXPECT_EQ(toolbars[2]->windowTitle(), "壊 0");
    EXPECT_EQ(frame.m_model->Buttons(toolbars[2]), Plain({ID_EDIT_CUT, 0, 0}));
    for (QToolBar *toolbar : toolbars)
        ExpectShows(frame, toolbar);
}

QString Words(const QString &word, int count)
{
    QStringList words;
    for (int i = 0; i < count; ++i)
        words.append(word);
    return words.join(QLatin1Char(' '));
}

// A button list far longer than a toolbar holds is left out whole, the toolbar keeping its
// default; one within bounds keeps what a toolbar can hold. Names are bounded too.
TEST_F(CustomizeTest, OverlongProfileEntriesAreLeftOut)
{
    CFrame probe;
    const int max = probe.m_model->MaxButtons();
    const int maxWords = 4 * (max + 1);
    const QString longName(CToolbarModel::MaxToolbarNameLength + 1, QChar(u'長'));
    const struct
    {
        const char *name;
        QString buttons;
        std::size_t standardCount; // of the standard toolbar; the user toolbar holds the same
        bool defaults;
    } rows[] = {
        {"600,000 separators", Words("0", 600000), Defaults().size(), true},
        {"600,000 commands", Words("57600 0 57601 x", 150000), Defaults().size(), true},
        {"one word too many", Words("0", maxWords + 1), Defaults().size(), true},
        {"as many words as allowed", Words("0", maxWords), std::size_t(max), false},
        {"a full toolbar", Words("0", max), std::size_t(max), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QSettings settings(Path("long.ini"), QSettings::IniFormat);
        settings.clear();
        settings.beginGroup("Toolbars");
        settings.setValue("Standard", row.buttons);
        settings.beginWriteArray("UserToolbars");
        settings.setArrayIndex(0);
        settings.setValue("Slot", 2);
        settings.setValue("Name", longName);
        settings.setValue("Buttons", row.buttons);
        settings.endArray();
        // A count far beyond the entries there are.
        settings.setValue("UserToolbars/size", std::numeric_limits<int>::max());
        settings.endGroup();

        CFrame frame;
        frame.m_model->Restore(settings);
        const QList<QToolBar *> toolbars = frame.m_model->Toolbars();
        ASSERT_EQ(toolbars.size(), 2);
        const std::vector<Button> standard = frame.m_model->Buttons(frame.m_standard);
        EXPECT_EQ(standard.size(), row.standardCount);
        if (row.defaults) {
            EXPECT_EQ(standard, Defaults());
            EXPECT_TRUE(frame.m_model->Buttons(toolbars[1]).empty());
        } else {
            EXPECT_EQ(frame.m_model->Buttons(toolbars[1]).size(), std::size_t(max));
        }
        EXPECT_EQ(toolbars[1]->objectName(), "UserToolBar2");
        EXPECT_EQ(toolbars[1]->windowTitle(), "ユーザー定義 3");
        for (QToolBar *toolbar : toolbars)
            ExpectShows(frame, toolbar);
    }

    // Nothing can make a toolbar hold more, so what is saved is always restored.
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    QToolBar *user = c.CreateUserToolbar(longName);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->windowTitle(), "ユーザー定義 1");
    EXPECT_FALSE(c.RenameUserToolbar(user, longName));
    int inserted = 0;
    while (inserted <= max && c.InsertButton(user, -1, ID_SEPARATOR))
        ++inserted;
    EXPECT_EQ(inserted, max);
    EXPECT_FALSE(c.MoveButton(frame.m_standard, 0, user, 0, true));
    EXPECT_FALSE(c.MoveButton(frame.m_standard, 0, user, 0));
    EXPECT_TRUE(c.MoveButton(user, 0, user, 5)); // within the toolbar still
    QSettings settings(Path("full.ini"), QSettings::IniFormat);
    c.Save(settings);
    CFrame restored;
    restored.m_model->Restore(settings);
    ASSERT_EQ(restored.m_model->Toolbars().size(), 2);
    EXPECT_EQ(restored.m_model->Buttons(restored.m_model->Toolbars()[1]), c.Buttons(user));
}

TEST_F(CustomizeTest, UserImagesFromTheBitmapFile)
{
    struct Row
    {
        const char *name;
        std::function<bool(const QString &)> make;
        int count;
    };
    const Row rows[] = {
        {"48x16", [](const QString &p) { return WriteTiles(p, 48, 16); }, 3},
        {"32x32, by rows", [](const QString &p) { return WriteTiles(p, 32, 32); }, 4},
        {"partial tiles left out", [](const QString &p) { return WriteTiles(p, 40, 20); }, 2},
        {"just under the limit",
         [](const QString &p) {
             return WriteTiles(p, 480, 560) &&
                    QFile(p).size() <= CToolbarModel::MaxUserImagesFileSize;
         },
         30 * 35},
        {"over the limit",
         [](const QString &p) {
             return WriteTiles(p, 480, 576) &&
                    QFile(p).size() > CToolbarModel::MaxUserImagesFileSize;
         },
         0},
        {"missing", [](const QString &) { return true; }, 0},
        // Only a regular file is read: a pipe would block the start, a device never end.
        {"a pipe",
         [](const QString &p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }, 0},
        {"a folder", [](const QString &p) { return QDir().mkdir(p); }, 0},
        {"an endless device", [](const QString &p) { return QFile::link("/dev/zero", p); }, 0},
        {"a link to a bitmap",
         [](const QString &p) {
             return WriteTiles(p + ".real", 48, 16) && QFile::link(p + ".real", p);
         },
         3},
        {"not a bitmap",
         [](const QString &p) { return QImage(48, 16, QImage::Format_RGB32).save(p, "PNG"); }, 0},
        {"garbage",
         [](const QString &p) {
             QFile file(p);
             return file.open(QIODevice::WriteOnly) &&
                    file.write(QByteArray("BM") + QByteArray(200, '\x7f')) > 0;
         },
         0},
    };
    CFrame frame;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Path(QString::fromLatin1(row.name) + ".bmp");
        ASSERT_TRUE(row.make(path));
        frame.m_model->LoadUserImages(path);
        const QList<QIcon> &images = frame.m_model->UserImages();
        ASSERT_EQ(images.size(), row.count);
        for (int i = 0; i < std::min(row.count, 5); ++i)
            EXPECT_EQ(TileRed(images[i]), 10 * (i + 1)) << i;
    }

    // At start they come from UserImages.bmp in the current directory.
    ASSERT_TRUE(WriteTiles(Path("UserImages.bmp"), 48, 16));
    CFrame started;
    EXPECT_EQ(started.m_model->UserImages().size(), 3);

    // A pipe of that name, with nobody writing to it, starts with none.
    ASSERT_TRUE(QFile::remove(Path("UserImages.bmp")));
    ASSERT_EQ(::mkfifo("UserImages.bmp", 0600), 0);
    CFrame piped;
    EXPECT_TRUE(piped.m_model->UserImages().isEmpty());
}

TEST_F(CustomizeTest, UserImageStandsInOnTheButtonOnly)
{
    ASSERT_TRUE(WriteTiles(Path("UserImages.bmp"), 48, 16));
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    QAction *save = frame.m_commands->Action(ID_FILE_SAVE);
    const int index = IndexOf(frame, frame.m_standard, ID_FILE_SAVE);
    const int ownRed = qRed(save->icon().pixmap(16, 16).toImage().pixel(8, 8));
    c.SetButtonImage(frame.m_standard, index, 1);

    QAction *button = c.ButtonAction(frame.m_standard, index);
    ASSERT_NE(button, save);
    EXPECT_EQ(TileRed(button->icon()), 20);
    EXPECT_EQ(qRed(save->icon().pixmap(16, 16).toImage().pixel(8, 8)), ownRed); // menus keep theirs
    EXPECT_EQ(button->toolTip(), save->toolTip());
    EXPECT_EQ(button->statusTip(), save->statusTip());
    QSignalSpy triggered(save, &QAction::triggered);
    button->trigger();
    EXPECT_EQ(triggered.count(), 1);
    save->setEnabled(false);
    EXPECT_FALSE(button->isEnabled());
    ExpectShows(frame, frame.m_standard);

    QSettings settings(Path("profile.ini"), QSettings::IniFormat);
    c.Save(settings);
    CFrame restored;
    restored.m_model->Restore(settings);
    EXPECT_EQ(restored.m_model->Buttons(restored.m_standard)[std::size_t(index)],
              (Button{ID_FILE_SAVE, 1}));
    EXPECT_EQ(TileRed(restored.m_model->ButtonAction(restored.m_standard, index)->icon()), 20);

    c.SetButtonImage(frame.m_standard, index, -1);
    EXPECT_EQ(c.ButtonAction(frame.m_standard, index), save);
}

class CustomizeDialogTest : public CustomizeTest
{
protected:
    template<typename W> W *Child(const char *name) const
    {
        W *widget = m_dialog ? m_dialog->findChild<W *>(QLatin1String(name)) : nullptr;
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    void Open(CFrame &frame)
    {
        frame.ShowDialog();
        m_dialog = frame.m_dialog.data();
        ASSERT_NE(m_dialog, nullptr);
        ASSERT_EQ(m_dialog, frame.m_window.findChild<QDialog *>("CustomizeDialog"));
        EXPECT_TRUE(m_dialog->isVisible());
        EXPECT_FALSE(m_dialog->isModal());
    }

    QPointer<QDialog> m_dialog;
};

TEST_F(CustomizeDialogTest, ToolbarsPageShowsHidesCreatesAndResets)
{
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    Open(frame);
    auto *list = Child<QListWidget>("ToolbarList");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "標準");
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
    EXPECT_FALSE(Child<QPushButton>("DeleteButton")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>("RenameButton")->isEnabled());

    list->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_TRUE(frame.m_standard->isHidden());
    frame.m_standard->show();
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);

    OnNextModal<QInputDialog>([](QInputDialog *dlg) {
        EXPECT_EQ(dlg->textValue(), "ユーザー定義 1");
        dlg->setTextValue("チャット");
        dlg->accept();
    });
    Child<QPushButton>("NewButton")->click();
    ASSERT_EQ(c.Toolbars().size(), 2);
    EXPECT_EQ(c.Toolbars()[1]->windowTitle(), "チャット");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_TRUE(Child<QPushButton>("DeleteButton")->isEnabled());

    // Past ten the dialog says so and makes none.
    while (c.CreateUserToolbar({}))
        ;
    EXPECT_EQ(list->count(), 11);
    QString said;
    PalaverTest::CloseNextMessageBox(&said);
    Child<QPushButton>("NewButton")->click();
    EXPECT_TRUE(said.contains("10")) << said.toStdString();
    EXPECT_EQ(c.Toolbars().size(), 11);

    // Reset after a change gives the eight standard buttons back.
    c.RemoveButton(frame.m_standard, 0);
    c.InsertButton(frame.m_standard, 0, ID_EDIT_UNDO);
    list->setCurrentRow(0);
    EXPECT_TRUE(Child<QPushButton>("ResetButton")->isEnabled());
    OnNextModal<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    Child<QPushButton>("ResetButton")->click();
    EXPECT_EQ(c.Buttons(frame.m_standard), Defaults());
    int buttons = 0;
    for (QAction *action : frame.m_standard->actions())
        buttons += !action->isSeparator() && CCommandTable::CommandId(action) != ID_VIEW_CUSTOMIZE;
    EXPECT_EQ(buttons, 8);
    ExpectShows(frame, frame.m_standard);

    // Deleting asks first.
    list->setCurrentRow(1);
    OnNextModal<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    Child<QPushButton>("DeleteButton")->click();
    EXPECT_EQ(c.Toolbars().size(), 10);
    EXPECT_EQ(list->count(), 10);

    Child<QPushButton>("CloseButton")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(m_dialog.isNull());
}

TEST_F(CustomizeDialogTest, CommandsPageAddsRemovesAndOrders)
{
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    QToolBar *work = c.CreateUserToolbar("作業");
    Open(frame);
    auto *commands = Child<QListWidget>("CommandList");
    auto *target = Child<QComboBox>("TargetToolbar");
    auto *buttons = Child<QListWidget>("ButtonList");
    ASSERT_TRUE(commands && target && buttons);

    ASSERT_EQ(commands->count(), qsizetype(frame.m_commands->CustomizableCommands().size()));
    for (int i = 0; i < commands->count(); ++i)
        EXPECT_FALSE(commands->item(i)->text().contains('&'))
            << commands->item(i)->text().toStdString();
    EXPECT_EQ(commands->item(1)->text(), "開く...");
    m_dialog->findChild<QTabWidget *>()->setCurrentIndex(1);
    EXPECT_TRUE(Child<QLabel>("NoImagesNote")->isVisibleTo(m_dialog));
    EXPECT_FALSE(Child<QListWidget>("ImageList")->isVisibleTo(m_dialog));

    const auto select = [commands](int id) {
        for (int i = 0; i < commands->count(); ++i) {
            if (commands->item(i)->data(Qt::UserRole).toInt() == id)
                commands->setCurrentRow(i);
        }
    };
    target->setCurrentIndex(1);
    select(ID_FILE_NEW_SERVER);
    Child<QPushButton>("AddButton")->click();
    select(ID_FILE_NEW_CLIENT);
    Child<QPushButton>("AddButton")->click();
    EXPECT_FALSE(Child<QPushButton>("AddButton")->isEnabled()); // already there
    buttons->setCurrentRow(0);
    Child<QPushButton>("SeparatorButton")->click();
    EXPECT_EQ(c.Buttons(work), Plain({ID_FILE_NEW_SERVER, 0, ID_FILE_NEW_CLIENT}));
    EXPECT_EQ(buttons->count(), 3);

    buttons->setCurrentRow(2);
    Child<QPushButton>("UpButton")->click();
    Child<QPushButton>("UpButton")->click();
    EXPECT_EQ(c.Buttons(work), Plain({ID_FILE_NEW_CLIENT, ID_FILE_NEW_SERVER, 0}));
    EXPECT_EQ(buttons->currentRow(), 0);
    EXPECT_FALSE(Child<QPushButton>("UpButton")->isEnabled());
    buttons->setCurrentRow(2);
    Child<QPushButton>("RemoveButton")->click();
    EXPECT_EQ(c.Buttons(work), Plain({ID_FILE_NEW_CLIENT, ID_FILE_NEW_SERVER}));
    ExpectShows(frame, work);

    // A command dropped on a toolbar goes where it was dropped.
    frame.m_window.resize(1200, 200);
    frame.m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame.m_window));
    QWidget *server = work->widgetForAction(frame.m_commands->Action(ID_FILE_NEW_SERVER));
    ASSERT_TRUE(server);
    QMimeData mime;
    mime.setData("application/x-palaver-command", QByteArray::number(ID_EDIT_FIND));
    const QPoint at = server->geometry().center() - QPoint(server->width() / 4, 0);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(work, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(work, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(c.Buttons(work), Plain({ID_FILE_NEW_CLIENT, ID_EDIT_FIND, ID_FILE_NEW_SERVER}));
    EXPECT_EQ(buttons->count(), 3);
    m_dialog->close();
}

TEST_F(CustomizeDialogTest, ClickOnAToolbarButtonPicksItWhileOpen)
{
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    frame.m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame.m_window));
    QAction *copy = frame.m_commands->Action(ID_EDIT_COPY);
    QSignalSpy triggered(copy, &QAction::triggered);
    QWidget *button = frame.m_standard->widgetForAction(copy);
    ASSERT_TRUE(button);

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(triggered.count(), 1);

    // With the dialog open a click selects the button there instead of running it.
    Open(frame);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(Child<QComboBox>("TargetToolbar")->currentIndex(), 0);
    EXPECT_EQ(Child<QListWidget>("ButtonList")->currentRow(),
              IndexOf(frame, frame.m_standard, ID_EDIT_COPY));
    m_dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(m_dialog.isNull());

    // Alt keeps the command from running, too.
    QTest::mouseClick(button, Qt::LeftButton, Qt::AltModifier);
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(c.Buttons(frame.m_standard), Defaults());
}

TEST_F(CustomizeTest, AltDragOffTheToolbarsRemovesTheButton)
{
    // The offscreen platform ends every drag at once without a drop target, as if the
    // button had been dropped off all toolbars.
    if (QGuiApplication::platformName() != "offscreen")
        GTEST_SKIP() << "needs the offscreen platform";
    CFrame frame;
    CToolbarModel &c = *frame.m_model;
    frame.m_window.resize(800, 200);
    frame.m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame.m_window));
    const auto drag = [&frame](int id, Qt::KeyboardModifiers modifiers) {
        QWidget *button = frame.m_standard->widgetForAction(frame.m_commands->Action(id));
        ASSERT_TRUE(button);
        const QPoint from = button->rect().center();
        QTest::mousePress(button, Qt::LeftButton, modifiers, from);
        QTest::mouseMove(button, from + QPoint(QApplication::startDragDistance() + 4, 8));
        if (frame.m_standard->widgetForAction(frame.m_commands->Action(id)) == button)
            QTest::mouseRelease(button, Qt::LeftButton, modifiers, from);
    };

    drag(ID_EDIT_PASTE, Qt::ControlModifier | Qt::AltModifier); // a copy dropped nowhere
    EXPECT_EQ(c.Buttons(frame.m_standard), Defaults());
    drag(ID_EDIT_PASTE, Qt::NoModifier); // without Alt a button stays put
    EXPECT_EQ(c.Buttons(frame.m_standard), Defaults());
    drag(ID_EDIT_PASTE, Qt::AltModifier);
    EXPECT_EQ(IndexOf(frame, frame.m_standard, ID_EDIT_PASTE), -1);
    EXPECT_EQ(c.Buttons(frame.m_standard).size(), Defaults().size() - 1);
    ExpectShows(frame, frame.m_standard);

    // The customise button stays where it is.
    QWidget *customize =
        frame.m_standard->widgetForAction(frame.m_commands->Action(ID_VIEW_CUSTOMIZE));
    QTest::mousePress(customize, Qt::LeftButton, Qt::AltModifier);
    QTest::mouseMove(customize, customize->rect().center() + QPoint(20, 8));
    QTest::mouseRelease(customize, Qt::LeftButton, Qt::AltModifier);
    ExpectShows(frame, frame.m_standard);
}

} // namespace

// The options page: each option takes effect as it is changed, in the settings as well,
// and the stored options are in effect again once applied at the next start.
TEST_F(CustomizeDialogTest, OptionsPageTakesEffectAndIsRemembered)
{
    CFrame frame;
    CCustomizeOptions::Load().Apply(&frame.m_window);
    EXPECT_TRUE(MenuShadows());
    EXPECT_EQ(frame.m_standard->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(QApplication::isEffectEnabled(Qt::UI_AnimateMenu));

    Open(frame);
    auto *tabs = m_dialog->findChild<QTabWidget *>();
    ASSERT_TRUE(tabs);
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(2), "オプション");
    auto *shadows = Child<QCheckBox>("MenuShadowsBox");
    auto *labels = Child<QCheckBox>("TextLabelsBox");
    auto *animation = Child<QComboBox>("MenuAnimationCombo");
    ASSERT_TRUE(shadows && labels && animation);
    EXPECT_TRUE(shadows->isChecked());
    EXPECT_FALSE(labels->isChecked());
    EXPECT_EQ(animation->currentIndex(), 0);

    shadows->click();
    EXPECT_FALSE(MenuShadows());
    labels->click();
    // Every toolbar of the frame, user-defined ones too, shows text under the images.
    QToolBar *user = frame.m_model->CreateUserToolbar({});
    ASSERT_TRUE(user);
    EXPECT_EQ(frame.m_standard->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(user->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    struct Row
    {
        int index;
        bool animate, fade;
    };
    for (const Row &row : {Row{2, true, true}, Row{0, false, false}, Row{1, true, false}}) {
        animation->setCurrentIndex(row.index);
        EXPECT_EQ(QApplication::isEffectEnabled(Qt::UI_AnimateMenu), row.animate) << row.index;
        EXPECT_EQ(QApplication::isEffectEnabled(Qt::UI_FadeMenu), row.fade) << row.index;
    }

    QSettings settings;
    EXPECT_EQ(settings.value("Options/MenuShadows").toBool(), false);
    EXPECT_EQ(settings.value("Options/TextLabels").toBool(), true);
    EXPECT_EQ(settings.value("Options/MenuAnimation").toInt(), 1);
    const CCustomizeOptions stored = CCustomizeOptions::Load();
    EXPECT_FALSE(stored.m_menuShadows);
    EXPECT_TRUE(stored.m_textLabels);
    EXPECT_EQ(stored.m_menuAnimation, CCustomizeOptions::Slide);

    // Back to the defaults, for the tests after this one; a damaged value reads as none.
    settings.setValue("Options/MenuAnimation", 7);
    EXPECT_EQ(CCustomizeOptions::Load().m_menuAnimation, CCustomizeOptions::NoAnimation);
    settings.remove("Options");
    CCustomizeOptions().Apply(&frame.m_window);
    EXPECT_TRUE(MenuShadows());
}

// A popup menu opens over strips of shadow along its right and bottom edges while
// the shadows are on, and over none while they are off.
TEST(MenuShadowTest, StripsFollowTheMenu)
{
    const auto visibleShadows = [] {
        QList<QWidget *> strips;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "MenuShadow" && w->isVisible())
                strips.append(w);
        }
        return strips;
    };
    QMenu menu;
    menu.addAction("一");
    menu.addAction("二");
    for (bool on : {true, false}) {
        SetMenuShadows(on);
        menu.popup(QPoint(100, 100));
        ASSERT_TRUE(menu.isVisible());
        const QList<QWidget *> strips = visibleShadows();
        if (on) {
            ASSERT_EQ(strips.size(), 2);
            const QRect m = menu.geometry();
            const QRect united = strips[0]->geometry().united(strips[1]->geometry());
            EXPECT_EQ(united.right(), m.right() + 4);
            EXPECT_EQ(united.bottom(), m.bottom() + 4);
            for (QWidget *strip : strips)
                EXPECT_FALSE(strip->geometry().intersects(m));
        } else {
            EXPECT_TRUE(strips.isEmpty());
        }
        menu.hide();
        EXPECT_TRUE(visibleShadows().isEmpty());
    }
    SetMenuShadows(true);
}
