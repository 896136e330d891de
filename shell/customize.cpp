#include "shell/customize.h"

#include "res/resource.h"
#include "res/strings.h"
#include "res/toolbars.h"
#include "shell/commands.h"
#include "framework/winapp.h"
#include "shell/looks.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kButtonMime[] = "application/x-palaver-toolbar-button";
const char kCommandMime[] = "application/x-palaver-command";
const char kGroup[] = "Toolbars";
const char kStandardKey[] = "Standard";
const char kUserArray[] = "UserToolbars";
const char kOptionsGroup[] = "Options";

constexpr int kImageSize = 16;
// A toolbar's saved button list may hold this many times more words than the toolbar can
// hold buttons (unknown commands and repeats are skipped); a longer list is dropped whole.
constexpr int kParseWordsFactor = 4;
// The user toolbar entries of the profile that are looked at.
constexpr int kMaxUserToolbarEntries = 100;
// No uncompressed bitmap within the size limit holds more pixels (one bit each); a
// compressed one that claims more is refused rather than decoded.
constexpr qint64 kMaxUserImagePixels = CToolbarCustomizer::MaxUserImagesFileSize * 8;

// The bytes of the user images file, or none when it is no regular file (a pipe or a device
// could block the start or never end) or larger than the limit. It is opened without
// blocking and checked once open, so that a file swapped for a pipe meanwhile is caught too.
QByteArray ReadUserImagesFile(const QString &path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat info = {};
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > CToolbarCustomizer::MaxUserImagesFileSize ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    // One byte more than allowed: a file that grew meanwhile is caught, not read on.
    QByteArray data = file.read(CToolbarCustomizer::MaxUserImagesFileSize + 1);
    if (data.size() > CToolbarCustomizer::MaxUserImagesFileSize)
        return {};
    return data;
}

QString UserToolbarName(int slot)
{
    return QStringLiteral("ユーザー定義 %1").arg(slot + 1);
}

/// The command's text as a list shows it: without the access key, "開く(&O)..." → "開く...".
QString PlainText(QString text)
{
    static const QRegularExpression accessKey(QStringLiteral("\\(&[^&)]\\)"));
    text.remove(accessKey);
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text.trimmed();
}

/// The command's image for a list row; commands without one get an empty square, so
/// that every row has the same height and the names line up.
QIcon ListIcon(const QIcon &icon)
{
    if (!icon.isNull())
        return icon;
    QPixmap blank(kImageSize, kImageSize);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

bool Ask(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, AppTitle(), text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("はい(&Y)"));
    box.button(QMessageBox::No)->setText(QStringLiteral("いいえ(&N)"));
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void Tell(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Information, AppTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}

bool AskName(QWidget *parent, const QString &title, QString &name)
{
    QInputDialog dlg(parent);
    dlg.setObjectName(QStringLiteral("ToolbarNameDialog"));
    dlg.setWindowTitle(title);
    dlg.setLabelText(QStringLiteral("ツール バー名(&N):"));
    dlg.setTextValue(name);
    dlg.setOkButtonText(QStringLiteral("OK"));
    dlg.setCancelButtonText(QStringLiteral("キャンセル"));
    if (dlg.exec() != QDialog::Accepted)
        return false;
    name = dlg.textValue().trimmed();
    return true;
}

/// The command list of the dialog: its entries are dragged onto toolbars as commands,
/// and never leave the list.
class CCommandList : public QListWidget
{
public:
    using QListWidget::QListWidget;

protected:
    QStringList mimeTypes() const override { return {QLatin1String(kCommandMime)}; }

    QMimeData *mimeData(const QList<QListWidgetItem *> &items) const override
    {
        if (items.isEmpty())
            return nullptr;
        auto *mime = new QMimeData;
        mime->setData(QLatin1String(kCommandMime), QByteArray::number(items.front()->data(Qt::UserRole).toInt()));
        return mime;
    }

    void startDrag(Qt::DropActions) override { QListWidget::startDrag(Qt::CopyAction); }
};

/// The customisation dialog: toolbars shown, created, renamed, deleted and reset on one
/// page; commands put on them, ordered and given user images on the other.
class CCustomizeDlg : public QDialog
{
public:
    CCustomizeDlg(CToolbarCustomizer *customizer, CCommandTable *commands, QWidget *parent);

    void SelectButton(QToolBar *toolbar, int index);

private:
    QWidget *CreateToolbarsPage();
    QWidget *CreateCommandsPage();
    QWidget *CreateOptionsPage();
    void Refresh();
    void RefreshToolbarList();
    void RefreshTargets();
    void RefreshButtonList(int select);
    void RefreshImages();
    void UpdateToolbarButtons();
    void UpdateCommandButtons();

    QToolBar *SelectedToolbar() const;
    QToolBar *TargetToolbar() const;
    int SelectedCommand() const;

    void OnNewToolbar();
    void OnRenameToolbar();
    void OnDeleteToolbar();
    void OnResetToolbar();
    void OnAddCommand();
    void OnRemoveButton();
    void OnMoveButton(int delta);
    void OnInsertSeparator();
    void OnImageChosen(int image);

    CToolbarCustomizer *m_customizer;
    CCommandTable *m_commands;
    QTabWidget *m_tabs = nullptr;

    QListWidget *m_toolbarList = nullptr;
    QPushButton *m_newButton = nullptr;
    QPushButton *m_renameButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPushButton *m_resetButton = nullptr;

    QListWidget *m_commandList = nullptr;
    QComboBox *m_targetCombo = nullptr;
    QListWidget *m_buttonList = nullptr;
    QPushButton *m_addButton = nullptr;
    QPushButton *m_removeButton = nullptr;
    QPushButton *m_upButton = nullptr;
    QPushButton *m_downButton = nullptr;
    QPushButton *m_separatorButton = nullptr;
    QListWidget *m_imageList = nullptr;
    QPushButton *m_defaultImageButton = nullptr;
    QLabel *m_noImages = nullptr;
};

CCustomizeDlg::CCustomizeDlg(CToolbarCustomizer *customizer, CCommandTable *commands, QWidget *parent)
    : QDialog(parent)
    , m_customizer(customizer)
    , m_commands(commands)
{
    setObjectName(QStringLiteral("CustomizeDialog"));
    setWindowTitle(QStringLiteral("カスタマイズ"));
    setAttribute(Qt::WA_DeleteOnClose);

    m_tabs = new QTabWidget(this);
    m_tabs->addTab(CreateToolbarsPage(), QStringLiteral("ツール バー"));
    m_tabs->addTab(CreateCommandsPage(), QStringLiteral("コマンド"));
    m_tabs->addTab(CreateOptionsPage(), QStringLiteral("オプション"));

    auto *hint = new QLabel(QStringLiteral("ツール バーのボタンは Alt キーを押しながらドラッグすると移動できます"
                                           " (Ctrl キーも押すとコピー、ツール バーの外に落とすと削除)。"
                                           "このダイアログの表示中は Alt キーなしでドラッグできます。"),
                            this);
    hint->setWordWrap(true);
    auto *close = new QPushButton(QStringLiteral("閉じる"), this);
    close->setObjectName(QStringLiteral("CloseButton"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto *bottom = new QHBoxLayout;
    bottom->addWidget(hint, 1);
    bottom->addWidget(close, 0, Qt::AlignBottom);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addLayout(bottom);

    connect(customizer, &CToolbarCustomizer::ToolbarsChanged, this, &CCustomizeDlg::Refresh);
    connect(customizer, &CToolbarCustomizer::ButtonPicked, this, [this](QToolBar *toolbar, int index) {
        m_tabs->setCurrentIndex(1);
        SelectButton(toolbar, index);
    });
    Refresh();
    m_toolbarList->setCurrentRow(0);
    resize(sizeHint().expandedTo(QSize(560, 440)));
}

QWidget *CCustomizeDlg::CreateToolbarsPage()
{
    auto *page = new QWidget;
    m_toolbarList = new QListWidget(page);
    m_toolbarList->setObjectName(QStringLiteral("ToolbarList"));
    auto *label = new QLabel(QStringLiteral("ツール バー(&A):"), page);
    label->setBuddy(m_toolbarList);

    m_newButton = new QPushButton(QStringLiteral("新規作成..."), page);
    m_newButton->setObjectName(QStringLiteral("NewButton"));
    m_renameButton = new QPushButton(QStringLiteral("名前の変更..."), page);
    m_renameButton->setObjectName(QStringLiteral("RenameButton"));
    m_deleteButton = new QPushButton(QStringLiteral("削除"), page);
    m_deleteButton->setObjectName(QStringLiteral("DeleteButton"));
    m_resetButton = new QPushButton(QStringLiteral("リセット"), page);
    m_resetButton->setObjectName(QStringLiteral("ResetButton"));

    connect(m_toolbarList, &QListWidget::currentRowChanged, this, &CCustomizeDlg::UpdateToolbarButtons);
    connect(m_toolbarList, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (QToolBar *toolbar = m_customizer->Toolbars().value(m_toolbarList->row(item)))
            toolbar->setVisible(item->checkState() == Qt::Checked);
    });
    connect(m_newButton, &QPushButton::clicked, this, &CCustomizeDlg::OnNewToolbar);
    connect(m_renameButton, &QPushButton::clicked, this, &CCustomizeDlg::OnRenameToolbar);
    connect(m_deleteButton, &QPushButton::clicked, this, &CCustomizeDlg::OnDeleteToolbar);
    connect(m_resetButton, &QPushButton::clicked, this, &CCustomizeDlg::OnResetToolbar);

    auto *buttons = new QVBoxLayout;
    for (QPushButton *button : {m_newButton, m_renameButton, m_deleteButton, m_resetButton})
        buttons->addWidget(button);
    buttons->addStretch();
    auto *layout = new QGridLayout(page);
    layout->addWidget(label, 0, 0);
    layout->addWidget(m_toolbarList, 1, 0);
    layout->addLayout(buttons, 1, 1);
    return page;
}

QWidget *CCustomizeDlg::CreateOptionsPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("OptionsPage"));
    const CCustomizeOptions options = CCustomizeOptions::Load();
    auto *shadows = new QCheckBox(QStringLiteral("メニューに影を付ける(&S)"), page);
    shadows->setObjectName(QStringLiteral("MenuShadowsBox"));
    shadows->setChecked(options.m_menuShadows);
    auto *labels =
        new QCheckBox(QStringLiteral("ツール バーのボタンにテキスト ラベルを表示する(&T)"), page);
    labels->setObjectName(QStringLiteral("TextLabelsBox"));
    labels->setChecked(options.m_textLabels);
    auto *animation = new QComboBox(page);
    animation->setObjectName(QStringLiteral("MenuAnimationCombo"));
    animation->addItems(
        {QStringLiteral("(なし)"), QStringLiteral("スライド"), QStringLiteral("フェード")});
    animation->setCurrentIndex(options.m_menuAnimation);
    auto *animationLabel = new QLabel(QStringLiteral("メニューのアニメーション(&A):"), page);
    animationLabel->setBuddy(animation);

    // Each change takes effect at once and is remembered.
    const auto changed = [this, shadows, labels, animation] {
        CCustomizeOptions now;
        now.m_menuShadows = shadows->isChecked();
        now.m_textLabels = labels->isChecked();
        now.m_menuAnimation = animation->currentIndex();
        now.Save();
        now.Apply(qobject_cast<QMainWindow *>(parentWidget()));
    };
    connect(shadows, &QCheckBox::toggled, this, changed);
    connect(labels, &QCheckBox::toggled, this, changed);
    connect(animation, &QComboBox::currentIndexChanged, this, changed);

    auto *animationRow = new QHBoxLayout;
    animationRow->addWidget(animationLabel);
    animationRow->addWidget(animation);
    animationRow->addStretch();
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(shadows);
    layout->addWidget(labels);
    layout->addLayout(animationRow);
    layout->addStretch();
    return page;
}

QWidget *CCustomizeDlg::CreateCommandsPage()
{
    auto *page = new QWidget;
    m_commandList = new CCommandList(page);
    m_commandList->setObjectName(QStringLiteral("CommandList"));
    m_commandList->setDragDropMode(QAbstractItemView::DragOnly);
    m_commandList->setIconSize(QSize(kImageSize, kImageSize));
    for (int id : m_commands->CustomizableCommands()) {
        QAction *action = m_commands->Action(id);
        auto *item = new QListWidgetItem(ListIcon(action->icon()), PlainText(action->text()), m_commandList);
        item->setData(Qt::UserRole, id);
        item->setToolTip(action->statusTip().trimmed());
    }
    auto *commandLabel = new QLabel(QStringLiteral("コマンド(&C):"), page);
    commandLabel->setBuddy(m_commandList);

    m_targetCombo = new QComboBox(page);
    m_targetCombo->setObjectName(QStringLiteral("TargetToolbar"));
    auto *targetLabel = new QLabel(QStringLiteral("ツール バー(&T):"), page);
    targetLabel->setBuddy(m_targetCombo);
    m_buttonList = new QListWidget(page);
    m_buttonList->setObjectName(QStringLiteral("ButtonList"));
    m_buttonList->setIconSize(QSize(kImageSize, kImageSize));
    auto *buttonLabel = new QLabel(QStringLiteral("ボタン(&B):"), page);
    buttonLabel->setBuddy(m_buttonList);

    m_addButton = new QPushButton(QStringLiteral("追加(&D) >>"), page);
    m_addButton->setObjectName(QStringLiteral("AddButton"));
    m_removeButton = new QPushButton(QStringLiteral("<< 削除(&R)"), page);
    m_removeButton->setObjectName(QStringLiteral("RemoveButton"));
    m_upButton = new QPushButton(QStringLiteral("上へ(&U)"), page);
    m_upButton->setObjectName(QStringLiteral("UpButton"));
    m_downButton = new QPushButton(QStringLiteral("下へ(&W)"), page);
    m_downButton->setObjectName(QStringLiteral("DownButton"));
    m_separatorButton = new QPushButton(QStringLiteral("区切り線(&S)"), page);
    m_separatorButton->setObjectName(QStringLiteral("SeparatorButton"));

    auto *middle = new QVBoxLayout;
    middle->addStretch();
    for (QPushButton *button : {m_addButton, m_removeButton})
        middle->addWidget(button);
    middle->addSpacing(12);
    for (QPushButton *button : {m_upButton, m_downButton, m_separatorButton})
        middle->addWidget(button);
    middle->addStretch();

    auto *images = new QGroupBox(QStringLiteral("ボタンのイメージ"), page);
    m_imageList = new QListWidget(images);
    m_imageList->setObjectName(QStringLiteral("ImageList"));
    m_imageList->setViewMode(QListView::IconMode);
    m_imageList->setIconSize(QSize(kImageSize, kImageSize));
    m_imageList->setGridSize(QSize(kImageSize + 8, kImageSize + 8));
    m_imageList->setMovement(QListView::Static);
    m_imageList->setResizeMode(QListView::Adjust);
    m_imageList->setMaximumHeight(3 * (kImageSize + 8) + 6);
    m_defaultImageButton = new QPushButton(QStringLiteral("既定のイメージ(&E)"), images);
    m_defaultImageButton->setObjectName(QStringLiteral("DefaultImageButton"));
    m_noImages = new QLabel(QStringLiteral("ユーザー イメージはありません。作業フォルダーに UserImages.bmp"
                                           " (16×16 のイメージを並べたもの、819200 バイトまで) を置いて起動すると、"
                                           "そのイメージをボタンに使えます。"),
                            images);
    m_noImages->setObjectName(QStringLiteral("NoImagesNote"));
    m_noImages->setWordWrap(true);
    auto *imageLayout = new QHBoxLayout(images);
    imageLayout->addWidget(m_imageList, 1);
    imageLayout->addWidget(m_defaultImageButton, 0, Qt::AlignTop);
    imageLayout->addWidget(m_noImages, 1);

    connect(m_commandList, &QListWidget::currentRowChanged, this, &CCustomizeDlg::UpdateCommandButtons);
    connect(m_commandList, &QListWidget::itemDoubleClicked, this, &CCustomizeDlg::OnAddCommand);
    connect(m_targetCombo, &QComboBox::currentIndexChanged, this, [this] { RefreshButtonList(0); });
    connect(m_buttonList, &QListWidget::currentRowChanged, this, &CCustomizeDlg::UpdateCommandButtons);
    connect(m_addButton, &QPushButton::clicked, this, &CCustomizeDlg::OnAddCommand);
    connect(m_removeButton, &QPushButton::clicked, this, &CCustomizeDlg::OnRemoveButton);
    connect(m_upButton, &QPushButton::clicked, this, [this] { OnMoveButton(-1); });
    connect(m_downButton, &QPushButton::clicked, this, [this] { OnMoveButton(1); });
    connect(m_separatorButton, &QPushButton::clicked, this, &CCustomizeDlg::OnInsertSeparator);
    connect(m_imageList, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { OnImageChosen(m_imageList->row(item)); });
    connect(m_imageList, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { OnImageChosen(m_imageList->row(item)); });
    connect(m_defaultImageButton, &QPushButton::clicked, this, [this] { OnImageChosen(-1); });

    auto *layout = new QGridLayout(page);
    layout->addWidget(commandLabel, 0, 0);
    layout->addWidget(m_commandList, 1, 0, 3, 1);
    layout->addLayout(middle, 1, 1, 3, 1);
    layout->addWidget(targetLabel, 0, 2);
    layout->addWidget(m_targetCombo, 1, 2);
    layout->addWidget(buttonLabel, 2, 2);
    layout->addWidget(m_buttonList, 3, 2);
    layout->addWidget(images, 4, 0, 1, 3);
    layout->setColumnStretch(0, 1);
    layout->setColumnStretch(2, 1);
    return page;
}

void CCustomizeDlg::Refresh()
{
    RefreshToolbarList();
    RefreshTargets();
    RefreshButtonList(m_buttonList->currentRow());
    RefreshImages();
}

void CCustomizeDlg::RefreshToolbarList()
{
    const QSignalBlocker blocker(m_toolbarList);
    const QList<QToolBar *> toolbars = m_customizer->Toolbars();
    bool same = m_toolbarList->count() == toolbars.size();
    for (int i = 0; same && i < toolbars.size(); ++i)
        same = m_toolbarList->item(i)->text() == toolbars[i]->windowTitle();
    if (!same) {
        QToolBar *current = SelectedToolbar();
        m_toolbarList->clear();
        for (QToolBar *toolbar : toolbars) {
            auto *item = new QListWidgetItem(toolbar->windowTitle(), m_toolbarList);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        }
        m_toolbarList->setCurrentRow(std::max(0, int(toolbars.indexOf(current))));
    }
    for (int i = 0; i < toolbars.size(); ++i)
        m_toolbarList->item(i)->setCheckState(toolbars[i]->isHidden() ? Qt::Unchecked : Qt::Checked);
    UpdateToolbarButtons();
}

void CCustomizeDlg::RefreshTargets()
{
    const QSignalBlocker blocker(m_targetCombo);
    const QList<QToolBar *> toolbars = m_customizer->Toolbars();
    QToolBar *current = TargetToolbar();
    m_targetCombo->clear();
    for (QToolBar *toolbar : toolbars)
        m_targetCombo->addItem(toolbar->windowTitle());
    m_targetCombo->setCurrentIndex(std::max(0, int(toolbars.indexOf(current))));
}

void CCustomizeDlg::RefreshButtonList(int select)
{
    const QSignalBlocker blocker(m_buttonList);
    m_buttonList->clear();
    const QList<QIcon> &images = m_customizer->UserImages();
    for (const CToolbarCustomizer::CButton &button : m_customizer->Buttons(TargetToolbar())) {
        auto *item = new QListWidgetItem(m_buttonList);
        if (button.m_id == ID_SEPARATOR) {
            item->setText(QStringLiteral("――――――――"));
            item->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
            continue;
        }
        QAction *action = m_commands->Action(button.m_id);
        item->setText(PlainText(action->text()));
        item->setIcon(button.m_image >= 0 && button.m_image < images.size() ? images[button.m_image]
                                                                              : ListIcon(action->icon()));
    }
    if (m_buttonList->count() > 0)
        m_buttonList->setCurrentRow(std::clamp(select, 0, m_buttonList->count() - 1));
    UpdateCommandButtons();
}

void CCustomizeDlg::RefreshImages()
{
    const QList<QIcon> &images = m_customizer->UserImages();
    if (m_imageList->count() != images.size()) {
        const QSignalBlocker blocker(m_imageList);
        m_imageList->clear();
        for (qsizetype i = 0; i < images.size(); ++i) {
            auto *item = new QListWidgetItem(images[i], QString(), m_imageList);
            item->setToolTip(QStringLiteral("イメージ %1").arg(i + 1));
        }
    }
    m_imageList->setVisible(!images.isEmpty());
    m_defaultImageButton->setVisible(!images.isEmpty());
    m_noImages->setVisible(images.isEmpty());
    UpdateCommandButtons();
}

void CCustomizeDlg::UpdateToolbarButtons()
{
    QToolBar *toolbar = SelectedToolbar();
    const bool user = m_customizer->IsUserToolbar(toolbar);
    m_renameButton->setEnabled(user);
    m_deleteButton->setEnabled(user);
    m_resetButton->setEnabled(toolbar && !user);
}

void CCustomizeDlg::UpdateCommandButtons()
{
    QToolBar *toolbar = TargetToolbar();
    const std::vector<CToolbarCustomizer::CButton> buttons = m_customizer->Buttons(toolbar);
    const int row = m_buttonList->currentRow();
    const bool selected = row >= 0 && row < int(buttons.size());
    const int command = SelectedCommand();
    const bool onToolbar = std::any_of(buttons.begin(), buttons.end(),
                                       [command](const auto &button) { return button.m_id == command; });
    m_addButton->setEnabled(toolbar && command != 0 && !onToolbar);
    m_removeButton->setEnabled(selected);
    m_upButton->setEnabled(selected && row > 0);
    m_downButton->setEnabled(selected && row + 1 < int(buttons.size()));
    m_separatorButton->setEnabled(toolbar != nullptr);

    const bool image = selected && buttons[row].m_id != ID_SEPARATOR;
    m_imageList->setEnabled(image);
    m_defaultImageButton->setEnabled(image && buttons[row].m_image >= 0);
    const QSignalBlocker blocker(m_imageList);
    const int current = image ? buttons[row].m_image : -1;
    if (current >= 0 && current < m_imageList->count())
        m_imageList->setCurrentRow(current);
    else
        m_imageList->clearSelection();
}

QToolBar *CCustomizeDlg::SelectedToolbar() const
{
    return m_customizer->Toolbars().value(m_toolbarList->currentRow());
}

QToolBar *CCustomizeDlg::TargetToolbar() const
{
    return m_customizer->Toolbars().value(m_targetCombo->currentIndex());
}

int CCustomizeDlg::SelectedCommand() const
{
    QListWidgetItem *item = m_commandList->currentItem();
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

void CCustomizeDlg::SelectButton(QToolBar *toolbar, int index)
{
    const int target = int(m_customizer->Toolbars().indexOf(toolbar));
    if (target < 0)
        return;
    {
        const QSignalBlocker blocker(m_targetCombo);
        m_targetCombo->setCurrentIndex(target);
    }
    RefreshButtonList(index);
}

void CCustomizeDlg::OnNewToolbar()
{
    const QString full = QStringLiteral("ユーザー定義のツール バーは %1 個まで作成できます。"
                                        "新しく作るには、いずれかを削除してください。")
                             .arg(CToolbarCustomizer::MaxUserToolbars);
    QString name = m_customizer->DefaultUserToolbarName();
    if (name.isEmpty()) {
        Tell(this, full);
        return;
    }
    if (!AskName(this, QStringLiteral("新しいツール バー"), name))
        return;
    QToolBar *toolbar = m_customizer->CreateUserToolbar(name);
    if (!toolbar) {
        Tell(this, full);
        return;
    }
    m_toolbarList->setCurrentRow(int(m_customizer->Toolbars().indexOf(toolbar)));
}

void CCustomizeDlg::OnRenameToolbar()
{
    QToolBar *toolbar = SelectedToolbar();
    if (!m_customizer->IsUserToolbar(toolbar))
        return;
    QString name = toolbar->windowTitle();
    if (AskName(this, QStringLiteral("ツール バー名の変更"), name) && !name.isEmpty())
        m_customizer->RenameUserToolbar(toolbar, name);
}

void CCustomizeDlg::OnDeleteToolbar()
{
    QToolBar *toolbar = SelectedToolbar();
    if (m_customizer->IsUserToolbar(toolbar)
        && Ask(this, QStringLiteral("ツール バー「%1」を削除しますか?").arg(toolbar->windowTitle())))
        m_customizer->DeleteUserToolbar(toolbar);
}

void CCustomizeDlg::OnResetToolbar()
{
    QToolBar *toolbar = SelectedToolbar();
    if (toolbar && !m_customizer->IsUserToolbar(toolbar)
        && Ask(this, QStringLiteral("ツール バー「%1」のボタンを既定の状態に戻しますか?").arg(toolbar->windowTitle())))
        m_customizer->ResetStandardToolbar();
}

void CCustomizeDlg::OnAddCommand()
{
    QToolBar *toolbar = TargetToolbar();
    const int row = m_buttonList->currentRow();
    const int index = row >= 0 ? row + 1 : m_buttonList->count();
    if (!toolbar || !m_customizer->InsertButton(toolbar, index, SelectedCommand())) {
        QApplication::beep();
        return;
    }
    RefreshButtonList(index);
}

void CCustomizeDlg::OnRemoveButton()
{
    const int row = m_buttonList->currentRow();
    if (QToolBar *toolbar = TargetToolbar(); toolbar && row >= 0) {
        m_customizer->RemoveButton(toolbar, row);
        RefreshButtonList(row);
    }
}

void CCustomizeDlg::OnMoveButton(int delta)
{
    const int row = m_buttonList->currentRow();
    QToolBar *toolbar = TargetToolbar();
    if (toolbar && row >= 0 && m_customizer->MoveButton(toolbar, row, toolbar, delta > 0 ? row + 2 : row - 1))
        RefreshButtonList(row + delta);
}

void CCustomizeDlg::OnInsertSeparator()
{
    const int row = m_buttonList->currentRow();
    const int index = row >= 0 ? row + 1 : m_buttonList->count();
    if (QToolBar *toolbar = TargetToolbar(); toolbar && m_customizer->InsertButton(toolbar, index, ID_SEPARATOR))
        RefreshButtonList(index);
}

void CCustomizeDlg::OnImageChosen(int image)
{
    const int row = m_buttonList->currentRow();
    if (QToolBar *toolbar = TargetToolbar(); toolbar && row >= 0) {
        m_customizer->SetButtonImage(toolbar, row, image);
        RefreshButtonList(row);
    }
}

} // namespace

CCustomizeOptions CCustomizeOptions::Load()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kOptionsGroup));
    CCustomizeOptions options;
    options.m_menuShadows =
        settings.value(QStringLiteral("MenuShadows"), options.m_menuShadows).toBool();
    options.m_textLabels =
        settings.value(QStringLiteral("TextLabels"), options.m_textLabels).toBool();
    bool ok = false;
    const int animation = settings.value(QStringLiteral("MenuAnimation")).toInt(&ok);
    if (ok && animation >= NoAnimation && animation <= Fade)
        options.m_menuAnimation = animation;
    return options;
}

void CCustomizeOptions::Save() const
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kOptionsGroup));
    settings.setValue(QStringLiteral("MenuShadows"), m_menuShadows);
    settings.setValue(QStringLiteral("TextLabels"), m_textLabels);
    settings.setValue(QStringLiteral("MenuAnimation"), m_menuAnimation);
}

void CCustomizeOptions::Apply(QMainWindow *frame) const
{
    SetMenuShadows(m_menuShadows);
    // The frame's toolbars follow its button style unless one was given its own.
    if (frame)
        frame->setToolButtonStyle(m_textLabels ? Qt::ToolButtonTextUnderIcon
                                               : Qt::ToolButtonIconOnly);
    // A menu slides open (scroll effect) or fades in only while the general effects
    // are on too; fading counts as an animation of its own.
    if (m_menuAnimation != NoAnimation)
        QApplication::setEffectEnabled(Qt::UI_General, true);
    QApplication::setEffectEnabled(Qt::UI_AnimateMenu, m_menuAnimation != NoAnimation);
    QApplication::setEffectEnabled(Qt::UI_FadeMenu, m_menuAnimation == Fade);
}

CToolbarCustomizer::CToolbarCustomizer(QMainWindow *frame, CCommandTable *commands, QToolBar *standard)
    : QObject(frame)
    , m_frame(frame)
    , m_commands(commands)
    , m_standard(standard)
{
    for (int id : commands->CustomizableCommands())
        m_allowed.push_back(id);
    for (int id : LoadToolBar(IDR_MAINFRAME_256)) {
        if (id != ID_SEPARATOR && std::find(m_allowed.begin(), m_allowed.end(), id) == m_allowed.end())
            m_allowed.push_back(id);
    }
    m_allowed.erase(std::remove(m_allowed.begin(), m_allowed.end(), ID_VIEW_CUSTOMIZE), m_allowed.end());

    CBar bar;
    bar.m_toolbar = standard;
    m_bars.push_back(bar);
    AddCustomizeButton(standard);
    ResetStandardToolbar();
    LoadUserImages();
}

CToolbarCustomizer::~CToolbarCustomizer()
{
    delete m_dialog;
}

void CToolbarCustomizer::AddCustomizeButton(QToolBar *toolbar)
{
    QAction *customize = m_commands->Action(ID_VIEW_CUSTOMIZE);
    if (!toolbar || toolbar->actions().contains(customize))
        return;
    customize->setText(LoadString(IDS_TOOLBAR_CUSTOMIZE));
    toolbar->addAction(customize);
    if (auto *button = qobject_cast<QToolButton *>(toolbar->widgetForAction(customize))) {
        button->setObjectName(QStringLiteral("CustomizeButton"));
        button->setArrowType(Qt::DownArrow);
        button->setAutoRaise(true);
    }
    toolbar->setAcceptDrops(true);
    toolbar->installEventFilter(this);
}

CToolbarCustomizer::CBar *CToolbarCustomizer::Find(const QToolBar *toolbar)
{
    for (CBar &bar : m_bars) {
        if (bar.m_toolbar == toolbar && toolbar)
            return &bar;
    }
    return nullptr;
}

const CToolbarCustomizer::CBar *CToolbarCustomizer::Find(const QToolBar *toolbar) const
{
    return const_cast<CToolbarCustomizer *>(this)->Find(toolbar);
}

bool CToolbarCustomizer::SlotTaken(int slot) const
{
    return std::any_of(m_bars.begin(), m_bars.end(), [slot](const CBar &bar) { return bar.m_slot == slot; });
}

QToolBar *CToolbarCustomizer::MakeUserToolbar(int slot, const QString &name)
{
    const QString title = name.trimmed();
    auto *toolbar = new QToolBar(
        title.isEmpty() || title.size() > MaxToolbarNameLength ? UserToolbarName(slot) : title,
        m_frame);
    toolbar->setObjectName(QStringLiteral("UserToolBar%1").arg(slot));
    toolbar->setIconSize(m_standard->iconSize());
    CBar bar;
    bar.m_toolbar = toolbar;
    bar.m_slot = slot;
    const auto at = std::find_if(m_bars.begin() + 1, m_bars.end(),
                                 [slot](const CBar &other) { return other.m_slot > slot; });
    m_bars.insert(at, bar);
    m_frame->addToolBar(Qt::TopToolBarArea, toolbar);
    AddCustomizeButton(toolbar);
    return toolbar;
}

QToolBar *CToolbarCustomizer::CreateUserToolbar(const QString &name)
{
    for (int slot = 0; slot < MaxUserToolbars; ++slot) {
        if (!SlotTaken(slot)) {
            QToolBar *toolbar = MakeUserToolbar(slot, name);
            emit ToolbarsChanged();
            return toolbar;
        }
    }
    return nullptr;
}

QString CToolbarCustomizer::DefaultUserToolbarName() const
{
    for (int slot = 0; slot < MaxUserToolbars; ++slot) {
        if (!SlotTaken(slot))
            return UserToolbarName(slot);
    }
    return {};
}

bool CToolbarCustomizer::DeleteUserToolbar(QToolBar *toolbar)
{
    const auto it = std::find_if(m_bars.begin(), m_bars.end(), [toolbar](const CBar &bar) {
        return bar.m_toolbar == toolbar && bar.m_slot >= 0;
    });
    if (!toolbar || it == m_bars.end())
        return false;
    m_bars.erase(it);
    m_frame->removeToolBar(toolbar);
    delete toolbar;
    emit ToolbarsChanged();
    return true;
}

bool CToolbarCustomizer::RenameUserToolbar(QToolBar *toolbar, const QString &name)
{
    if (!IsUserToolbar(toolbar) || name.trimmed().isEmpty() ||
        name.trimmed().size() > MaxToolbarNameLength)
        return false;
    toolbar->setWindowTitle(name.trimmed());
    emit ToolbarsChanged();
    return true;
}

QList<QToolBar *> CToolbarCustomizer::Toolbars() const
{
    QList<QToolBar *> toolbars;
    for (const CBar &bar : m_bars)
        toolbars.append(bar.m_toolbar);
    return toolbars;
}

int CToolbarCustomizer::ControlId(const QToolBar *toolbar) const
{
    const CBar *bar = Find(toolbar);
    if (!bar)
        return 0;
    return bar->m_slot < 0 ? AFX_IDW_TOOLBAR : ID_USER_TOOLBAR_FIRST + bar->m_slot;
}

bool CToolbarCustomizer::IsUserToolbar(const QToolBar *toolbar) const
{
    const CBar *bar = Find(toolbar);
    return bar && bar->m_slot >= 0;
}

std::vector<CToolbarCustomizer::CButton> CToolbarCustomizer::Buttons(const QToolBar *toolbar) const
{
    const CBar *bar = Find(toolbar);
    return bar ? bar->m_buttons : std::vector<CButton>();
}

QAction *CToolbarCustomizer::ButtonAction(const QToolBar *toolbar, int index) const
{
    const CBar *bar = Find(toolbar);
    if (!bar || index < 0 || index >= int(bar->m_actions.size()))
        return nullptr;
    return bar->m_actions[index];
}

bool CToolbarCustomizer::CanHold(const CBar &bar, int id, int ignoreIndex) const
{
    if (id == ID_SEPARATOR)
        return true;
    if (std::find(m_allowed.begin(), m_allowed.end(), id) == m_allowed.end())
        return false;
    for (int i = 0; i < int(bar.m_buttons.size()); ++i) {
        if (i != ignoreIndex && bar.m_buttons[i].m_id == id)
            return false;
    }
    return true;
}

bool CToolbarCustomizer::InsertButton(QToolBar *toolbar, int index, int id)
{
    CBar *bar = Find(toolbar);
    if (!bar || !CanHold(*bar, id) || int(bar->m_buttons.size()) >= MaxButtons())
        return false;
    if (index < 0 || index > int(bar->m_buttons.size()))
        index = int(bar->m_buttons.size());
    bar->m_buttons.insert(bar->m_buttons.begin() + index, CButton{id, -1});
    Rebuild(*bar);
    emit ToolbarsChanged();
    return true;
}

void CToolbarCustomizer::RemoveButton(QToolBar *toolbar, int index)
{
    CBar *bar = Find(toolbar);
    if (!bar || index < 0 || index >= int(bar->m_buttons.size()))
        return;
    bar->m_buttons.erase(bar->m_buttons.begin() + index);
    Rebuild(*bar);
    emit ToolbarsChanged();
}

bool CToolbarCustomizer::MoveButton(QToolBar *from, int index, QToolBar *to, int toIndex, bool copy)
{
    CBar *source = Find(from);
    CBar *target = Find(to);
    if (!source || !target || index < 0 || index >= int(source->m_buttons.size()))
        return false;
    const CButton button = source->m_buttons[index];
    if (toIndex < 0 || toIndex > int(target->m_buttons.size()))
        toIndex = int(target->m_buttons.size());
    if (source == target) {
        if (copy && button.m_id != ID_SEPARATOR)
            return false;
        if (!copy && (toIndex == index || toIndex == index + 1))
            return false;
    } else if (!CanHold(*target, button.m_id)) {
        return false;
    }
    if ((copy || source != target) && int(target->m_buttons.size()) >= MaxButtons())
        return false;
    if (!copy) {
        source->m_buttons.erase(source->m_buttons.begin() + index);
        if (source == target && toIndex > index)
            --toIndex;
    }
    target->m_buttons.insert(target->m_buttons.begin() + toIndex, button);
    Rebuild(*target);
    if (source != target)
        Rebuild(*source);
    emit ToolbarsChanged();
    return true;
}

void CToolbarCustomizer::SetButtonImage(QToolBar *toolbar, int index, int image)
{
    CBar *bar = Find(toolbar);
    if (!bar || index < 0 || index >= int(bar->m_buttons.size()) || bar->m_buttons[index].m_id == ID_SEPARATOR)
        return;
    bar->m_buttons[index].m_image = image >= 0 ? image : -1;
    Rebuild(*bar);
    emit ToolbarsChanged();
}

void CToolbarCustomizer::ResetStandardToolbar()
{
    CBar &standard = m_bars.front();
    standard.m_buttons.clear();
    for (int id : LoadToolBar(IDR_MAINFRAME_256))
        standard.m_buttons.push_back(CButton{id, -1});
    Rebuild(standard);
    emit ToolbarsChanged();
}

void CToolbarCustomizer::Rebuild(CBar &bar)
{
    QToolBar *toolbar = bar.m_toolbar;
    for (QAction *action : bar.m_actions)
        toolbar->removeAction(action);
    qDeleteAll(bar.m_owned);
    bar.m_owned.clear();
    bar.m_actions.clear();

    QAction *customize = m_commands->Action(ID_VIEW_CUSTOMIZE);
    const bool before = toolbar->actions().contains(customize);
    for (const CButton &button : bar.m_buttons) {
        QAction *action = nullptr;
        if (button.m_id == ID_SEPARATOR) {
            action = new QAction(toolbar);
            action->setSeparator(true);
            bar.m_owned.push_back(action);
        } else if (button.m_image >= 0 && button.m_image < m_userImages.size()) {
            action = MakeImageAction(bar, button);
        } else {
            action = m_commands->Action(button.m_id);
            // A button without an image shows the command's name, without its access key.
            action->setIconText(PlainText(action->text()));
        }
        bar.m_actions.push_back(action);
        if (before)
            toolbar->insertAction(customize, action);
        else
            toolbar->addAction(action);
    }
    // Every button, the customise button too, is watched for quick customisation.
    for (QAction *action : toolbar->actions()) {
        if (QWidget *widget = toolbar->widgetForAction(action))
            widget->installEventFilter(this);
    }
}

QAction *CToolbarCustomizer::MakeImageAction(CBar &bar, const CButton &button)
{
    // The command's own action keeps its image for the menus; this one mirrors it with
    // the user image on this button only.
    QAction *source = m_commands->Action(button.m_id);
    auto *image = new QAction(m_userImages[button.m_image], source->text(), bar.m_toolbar);
    const auto mirror = [source, image] {
        image->setText(source->text());
        image->setIconText(PlainText(source->text()));
        image->setToolTip(source->toolTip());
        image->setStatusTip(source->statusTip());
        image->setCheckable(source->isCheckable());
        image->setChecked(source->isChecked());
        image->setEnabled(source->isEnabled());
        image->setVisible(source->isVisible());
    };
    mirror();
    connect(source, &QAction::changed, image, mirror);
    connect(source, &QAction::toggled, image, mirror);
    connect(image, &QAction::triggered, source, [source, mirror] {
        source->trigger();
        mirror();
    });
    bar.m_owned.push_back(image);
    return image;
}

int CToolbarCustomizer::MaxButtons() const
{
    // Every command once, with a separator between any two.
    return 2 * int(m_allowed.size()) + 1;
}

std::optional<std::vector<CToolbarCustomizer::CButton>>
CToolbarCustomizer::ParseButtons(const QString &text) const
{
    // A list far longer than any toolbar can hold is no toolbar: it is dropped before it is
    // split, so that a damaged profile costs no more than a sound one.
    const int maxWords = kParseWordsFactor * (MaxButtons() + 1);
    int words = 0;
    bool inWord = false;
    for (const QChar c : text) {
        const bool space = c == QLatin1Char(' ');
        if (!space && !inWord && ++words > maxWords)
            return std::nullopt;
        inWord = !space;
    }

    std::vector<CButton> buttons;
    std::vector<int> held; // the commands on the toolbar so far, sorted
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (int(buttons.size()) >= MaxButtons())
            break;
        const QStringList parts = word.split(QLatin1Char(':'));
        bool idOk = false;
        bool imageOk = true;
        const int id = parts[0].toInt(&idOk);
        const int image = parts.size() > 1 ? parts[1].toInt(&imageOk) : -1;
        if (!idOk || !imageOk || parts.size() > 2)
            continue;
        if (id != ID_SEPARATOR) {
            if (std::find(m_allowed.begin(), m_allowed.end(), id) == m_allowed.end())
                continue;
            const auto at = std::lower_bound(held.begin(), held.end(), id);
            if (at != held.end() && *at == id)
                continue;
            held.insert(at, id);
        }
        buttons.push_back(CButton{id, id == ID_SEPARATOR || image < 0 ? -1 : image});
    }
    return buttons;
}

QString CToolbarCustomizer::FormatButtons(const std::vector<CButton> &buttons)
{
    QStringList words;
    for (const CButton &button : buttons) {
        words.append(button.m_image >= 0 ? QStringLiteral("%1:%2").arg(button.m_id).arg(button.m_image)
                                         : QString::number(button.m_id));
    }
    return words.join(QLatin1Char(' '));
}

void CToolbarCustomizer::Restore(QSettings &settings)
{
    while (m_bars.size() > 1)
        DeleteUserToolbar(m_bars.back().m_toolbar);

    settings.beginGroup(QLatin1String(kGroup));
    CBar &standard = m_bars.front();
    const std::optional<std::vector<CButton>> saved =
        settings.contains(QLatin1String(kStandardKey))
            ? ParseButtons(settings.value(QLatin1String(kStandardKey)).toString())
            : std::nullopt;
    if (saved) {
        standard.m_buttons = *saved;
        Rebuild(standard);
    } else {
        ResetStandardToolbar();
    }

    // A damaged profile may claim any number of entries; only so many are looked at.
    const int count =
        std::min(settings.beginReadArray(QLatin1String(kUserArray)), kMaxUserToolbarEntries);
    for (int i = 0; i < count && m_bars.size() < std::size_t(MaxUserToolbars) + 1; ++i) {
        settings.setArrayIndex(i);
        bool ok = false;
        const int slot = settings.value(QStringLiteral("Slot")).toInt(&ok);
        if (!ok || slot < 0 || slot >= MaxUserToolbars || SlotTaken(slot))
            continue;
        QToolBar *toolbar = MakeUserToolbar(slot, settings.value(QStringLiteral("Name")).toString());
        CBar *bar = Find(toolbar);
        bar->m_buttons = ParseButtons(settings.value(QStringLiteral("Buttons")).toString())
                             .value_or(std::vector<CButton>());
        Rebuild(*bar);
    }
    settings.endArray();
    settings.endGroup();
    emit ToolbarsChanged();
}

void CToolbarCustomizer::Save(QSettings &settings) const
{
    settings.beginGroup(QLatin1String(kGroup));
    settings.remove(QString());
    settings.setValue(QLatin1String(kStandardKey), FormatButtons(m_bars.front().m_buttons));
    settings.beginWriteArray(QLatin1String(kUserArray), int(m_bars.size()) - 1);
    for (std::size_t i = 1; i < m_bars.size(); ++i) {
        const CBar &bar = m_bars[i];
        settings.setArrayIndex(int(i) - 1);
        settings.setValue(QStringLiteral("Slot"), bar.m_slot);
        settings.setValue(QStringLiteral("Name"), bar.m_toolbar->windowTitle());
        settings.setValue(QStringLiteral("Buttons"), FormatButtons(bar.m_buttons));
    }
    settings.endArray();
    settings.endGroup();
}

void CToolbarCustomizer::ShowDialog()
{
    if (!m_dialog)
        m_dialog = new CCustomizeDlg(this, m_commands, m_frame);
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void CToolbarCustomizer::LoadUserImages(const QString &path)
{
    m_userImages.clear();
    QByteArray data = ReadUserImagesFile(path);
    QImage image;
    if (!data.isEmpty() && data.size() <= MaxUserImagesFileSize) {
        QBuffer buffer(&data);
        QImageReader reader(&buffer, "BMP");
        const QSize size = reader.size();
        if (size.isValid() && qint64(size.width()) * size.height() <= kMaxUserImagePixels)
            image = reader.read();
    }
    if (!image.isNull()) {
        const bool keyed = !image.hasAlphaChannel();
        image = image.convertToFormat(QImage::Format_ARGB32);
        // Bitmaps without alpha mark their background with a key colour: magenta or the
        // classic button-face grey.
        if (keyed) {
            for (int y = 0; y < image.height(); ++y) {
                auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x) {
                    if (line[x] == 0xffff00ff || line[x] == 0xffc0c0c0)
                        line[x] = 0;
                }
            }
        }
        for (int y = 0; y + kImageSize <= image.height(); y += kImageSize) {
            for (int x = 0; x + kImageSize <= image.width(); x += kImageSize)
                m_userImages.append(QIcon(QPixmap::fromImage(image.copy(x, y, kImageSize, kImageSize))));
        }
    }
    for (CBar &bar : m_bars)
        Rebuild(bar);
    emit ToolbarsChanged();
}

bool CToolbarCustomizer::eventFilter(QObject *watched, QEvent *event)
{
    if (auto *toolbar = qobject_cast<QToolBar *>(watched)) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
            if (Find(toolbar))
                emit ToolbarsChanged();
            return false;
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            return OnToolbarDragEvent(toolbar, event);
        default:
            return false;
        }
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        if (watched->isWidgetType())
            return OnButtonMouseEvent(static_cast<QWidget *>(watched), event);
        return false;
    default:
        return false;
    }
}

bool CToolbarCustomizer::OnButtonMouseEvent(QWidget *button, QEvent *event)
{
    auto *toolbar = qobject_cast<QToolBar *>(button->parentWidget());
    CBar *bar = Find(toolbar);
    if (!bar)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (mouse->button() != Qt::LeftButton || (!(mouse->modifiers() & Qt::AltModifier) && !m_dialog))
            return false;
        int index = -1;
        for (int i = 0; i < int(bar->m_actions.size()); ++i) {
            if (toolbar->widgetForAction(bar->m_actions[i]) == button)
                index = i;
        }
        if (index < 0)
            return false; // the customise button keeps its click
        m_drag = CDrag();
        m_drag.m_toolbar = toolbar;
        m_drag.m_index = index;
        m_drag.m_start = mouse->globalPosition().toPoint();
        m_drag.m_copy = mouse->modifiers() & Qt::ControlModifier;
        return true;
    }
    case QEvent::MouseMove:
        if (m_drag.m_toolbar != toolbar || m_drag.m_dragging)
            return false;
        if (!(mouse->buttons() & Qt::LeftButton)) {
            m_drag = CDrag();
            return false;
        }
        if ((mouse->globalPosition().toPoint() - m_drag.m_start).manhattanLength()
            >= QApplication::startDragDistance())
            StartDrag(button);
        return true;
    case QEvent::MouseButtonRelease: {
        if (m_drag.m_toolbar != toolbar || m_drag.m_dragging)
            return false;
        const int index = m_drag.m_index;
        m_drag = CDrag();
        if (m_dialog)
            emit ButtonPicked(toolbar, index);
        return true;
    }
    default:
        return false;
    }
}

void CToolbarCustomizer::StartDrag(QWidget *button)
{
    m_drag.m_dragging = true;
    auto *mime = new QMimeData;
    mime->setData(QLatin1String(kButtonMime), QByteArray());
    auto *drag = new QDrag(button);
    drag->setMimeData(mime);
    drag->setPixmap(button->grab());
    // Beside the pointer, so that the drop marker under it stays visible.
    drag->setHotSpot(QPoint(-6, -6));
    // The toolbars only note where the button was dropped: changing them now would
    // delete the button that the drag belongs to while the drag still runs.
    const Qt::DropAction result = drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    HideDropMarker();
    const CDrag done = m_drag;
    m_drag = CDrag();
    if (done.m_dropToolbar) {
        MoveButton(done.m_toolbar, done.m_index, done.m_dropToolbar, done.m_dropIndex, done.m_copy);
    } else if (result == Qt::IgnoreAction && !done.m_copy && done.m_dropIndex < 0
               && !(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier)) {
        // Dropped off every toolbar.
        RemoveButton(done.m_toolbar, done.m_index);
    }
}

bool CToolbarCustomizer::OnToolbarDragEvent(QToolBar *toolbar, QEvent *event)
{
    if (!Find(toolbar))
        return false;
    if (event->type() == QEvent::DragLeave) {
        HideDropMarker();
        return true;
    }
    auto *drop = static_cast<QDropEvent *>(event);
    const bool button = m_drag.m_dragging && drop->mimeData()->hasFormat(QLatin1String(kButtonMime));
    const bool command = drop->mimeData()->hasFormat(QLatin1String(kCommandMime));
    if (!button && !command)
        return false;
    QRect marker;
    const int index = DropIndex(toolbar, drop->position().toPoint(), &marker);
    // Alt makes the platform propose a copy, so Ctrl alone tells a copy from a move.
    const bool copy = command || (drop->modifiers() & Qt::ControlModifier);
    drop->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
    drop->accept();

    if (event->type() != QEvent::Drop) {
        if (!m_dropMarker || m_dropMarker->parentWidget() != toolbar) {
            delete m_dropMarker;
            m_dropMarker = new QWidget(toolbar);
            m_dropMarker->setObjectName(QStringLiteral("DropMarker"));
            // A style sheet of its own, since the looks' style sheets paint toolbar children.
            m_dropMarker->setAttribute(Qt::WA_StyledBackground);
            m_dropMarker->setStyleSheet(QStringLiteral("background: palette(window-text);"));
        }
        m_dropMarker->setGeometry(marker);
        m_dropMarker->show();
        m_dropMarker->raise();
        return true;
    }

    HideDropMarker();
    if (button) {
        // Dropped on a toolbar: moved there, or kept where it was when that toolbar
        // cannot hold it, but never removed.
        m_drag.m_dropIndex = index;
        m_drag.m_dropToolbar = toolbar;
        m_drag.m_copy = copy;
    } else {
        InsertButton(toolbar, index, drop->mimeData()->data(QLatin1String(kCommandMime)).toInt());
    }
    return true;
}

int CToolbarCustomizer::DropIndex(QToolBar *toolbar, const QPoint &pos, QRect *marker) const
{
    const CBar *bar = Find(toolbar);
    const bool horizontal = toolbar->orientation() == Qt::Horizontal;
    QRect last;
    for (int i = 0; bar && i < int(bar->m_actions.size()); ++i) {
        QWidget *widget = toolbar->widgetForAction(bar->m_actions[i]);
        if (!widget || !widget->isVisibleTo(toolbar))
            continue;
        const QRect g = widget->geometry();
        if (horizontal ? pos.x() < g.center().x() : pos.y() < g.center().y()) {
            *marker = horizontal ? QRect(g.left() - 1, g.top(), 2, g.height())
                                 : QRect(g.left(), g.top() - 1, g.width(), 2);
            return i;
        }
        last = g;
    }
    if (last.isNull()) {
        const QRect area = toolbar->contentsRect();
        *marker = horizontal ? QRect(area.left() + 12, area.top() + 2, 2, area.height() - 4)
                             : QRect(area.left() + 2, area.top() + 12, area.width() - 4, 2);
    } else {
        *marker = horizontal ? QRect(last.right(), last.top(), 2, last.height())
                             : QRect(last.left(), last.bottom(), last.width(), 2);
    }
    return bar ? int(bar->m_actions.size()) : 0;
}

void CToolbarCustomizer::HideDropMarker()
{
    if (m_dropMarker)
        m_dropMarker->hide();
}
