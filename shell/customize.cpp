#include "shell/customize.h"

#include "framework/winapp.h"
#include "res/elide.h"
#include "res/resource.h"
#include "shell/commands.h"
#include "shell/looks.h"
#include "shell/toolbardrag.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kImageSize = CToolbarModel::ImageSize;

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
    QStringList mimeTypes() const override { return {QLatin1String(CToolbarDrag::CommandMime)}; }

    QMimeData *mimeData(const QList<QListWidgetItem *> &items) const override
    {
        if (items.isEmpty())
            return nullptr;
        auto *mime = new QMimeData;
        mime->setData(QLatin1String(CToolbarDrag::CommandMime),
                      QByteArray::number(items.front()->data(Qt::UserRole).toInt()));
        return mime;
    }

    void startDrag(Qt::DropActions) override { QListWidget::startDrag(Qt::CopyAction); }
};

} // namespace

CCustomizeDlg::CCustomizeDlg(CToolbarModel *model, CCommandTable *commands, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_commands(commands)
{
    setObjectName(QStringLiteral("CustomizeDialog"));
    setWindowTitle(QStringLiteral("カスタマイズ"));
    setAttribute(Qt::WA_DeleteOnClose);

    m_tabs = new QTabWidget(this);
    m_tabs->addTab(CreateToolbarsPage(), QStringLiteral("ツール バー"));
    m_tabs->addTab(CreateCommandsPage(), QStringLiteral("コマンド"));
    m_tabs->addTab(CreateOptionsPage(), QStringLiteral("オプション"));

    auto *hint = new QLabel(
        QStringLiteral("ツール バーのボタンは Alt キーを押しながらドラッグすると移動できます"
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

    connect(model, &CToolbarModel::ToolbarsChanged, this, &CCustomizeDlg::Refresh);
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

    connect(m_toolbarList, &QListWidget::currentRowChanged, this,
            &CCustomizeDlg::UpdateToolbarButtons);
    connect(m_toolbarList, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (QToolBar *toolbar = m_model->Toolbars().value(m_toolbarList->row(item)))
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
        auto *item = new QListWidgetItem(ListIcon(action->icon()),
                                         CToolbarModel::PlainText(action->text()), m_commandList);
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
    m_noImages = new QLabel(
        QStringLiteral("ユーザー イメージはありません。作業フォルダーに UserImages.bmp"
                       " (16×16 のイメージを並べたもの、819200 バイトまで) を置いて起動すると、"
                       "そのイメージをボタンに使えます。"),
        images);
    m_noImages->setObjectName(QStringLiteral("NoImagesNote"));
    m_noImages->setWordWrap(true);
    auto *imageLayout = new QHBoxLayout(images);
    imageLayout->addWidget(m_imageList, 1);
    imageLayout->addWidget(m_defaultImageButton, 0, Qt::AlignTop);
    imageLayout->addWidget(m_noImages, 1);

    connect(m_commandList, &QListWidget::currentRowChanged, this,
            &CCustomizeDlg::UpdateCommandButtons);
    connect(m_commandList, &QListWidget::itemDoubleClicked, this, &CCustomizeDlg::OnAddCommand);
    connect(m_targetCombo, &QComboBox::currentIndexChanged, this, [this] { RefreshButtonList(0); });
    connect(m_buttonList, &QListWidget::currentRowChanged, this,
            &CCustomizeDlg::UpdateCommandButtons);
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
    const QList<QToolBar *> toolbars = m_model->Toolbars();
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
        m_toolbarList->item(i)->setCheckState(toolbars[i]->isHidden() ? Qt::Unchecked
                                                                      : Qt::Checked);
    UpdateToolbarButtons();
}

void CCustomizeDlg::RefreshTargets()
{
    const QSignalBlocker blocker(m_targetCombo);
    const QList<QToolBar *> toolbars = m_model->Toolbars();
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
    const QList<QIcon> &images = m_model->UserImages();
    for (const CToolbarModel::CButton &button : m_model->Buttons(TargetToolbar())) {
        auto *item = new QListWidgetItem(m_buttonList);
        if (button.m_id == ID_SEPARATOR) {
            item->setText(QStringLiteral("――――――――"));
            item->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
            continue;
        }
        QAction *action = m_commands->Action(button.m_id);
        item->setText(CToolbarModel::PlainText(action->text()));
        item->setIcon(button.m_image >= 0 && button.m_image < images.size()
                          ? images[button.m_image]
                          : ListIcon(action->icon()));
    }
    if (m_buttonList->count() > 0)
        m_buttonList->setCurrentRow(std::clamp(select, 0, m_buttonList->count() - 1));
    UpdateCommandButtons();
}

void CCustomizeDlg::RefreshImages()
{
    const QList<QIcon> &images = m_model->UserImages();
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
    const bool user = m_model->IsUserToolbar(toolbar);
    m_renameButton->setEnabled(user);
    m_deleteButton->setEnabled(user);
    m_resetButton->setEnabled(toolbar && !user);
}

void CCustomizeDlg::UpdateCommandButtons()
{
    QToolBar *toolbar = TargetToolbar();
    const std::vector<CToolbarModel::CButton> buttons = m_model->Buttons(toolbar);
    const int row = m_buttonList->currentRow();
    const bool selected = row >= 0 && row < int(buttons.size());
    const int command = SelectedCommand();
    const bool onToolbar =
        std::any_of(buttons.begin(), buttons.end(),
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
    return m_model->Toolbars().value(m_toolbarList->currentRow());
}

QToolBar *CCustomizeDlg::TargetToolbar() const
{
    return m_model->Toolbars().value(m_targetCombo->currentIndex());
}

int CCustomizeDlg::SelectedCommand() const
{
    QListWidgetItem *item = m_commandList->currentItem();
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

void CCustomizeDlg::PickButton(QToolBar *toolbar, int index)
{
    m_tabs->setCurrentIndex(1);
    SelectButton(toolbar, index);
}

void CCustomizeDlg::SelectButton(QToolBar *toolbar, int index)
{
    const int target = int(m_model->Toolbars().indexOf(toolbar));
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
                             .arg(CToolbarModel::MaxUserToolbars);
    QString name = m_model->DefaultUserToolbarName();
    if (name.isEmpty()) {
        Tell(this, full);
        return;
    }
    if (!AskName(this, QStringLiteral("新しいツール バー"), name))
        return;
    QToolBar *toolbar = m_model->CreateUserToolbar(name);
    if (!toolbar) {
        Tell(this, full);
        return;
    }
    m_toolbarList->setCurrentRow(int(m_model->Toolbars().indexOf(toolbar)));
}

void CCustomizeDlg::OnRenameToolbar()
{
    QToolBar *toolbar = SelectedToolbar();
    if (!m_model->IsUserToolbar(toolbar))
        return;
    QString name = toolbar->windowTitle();
    if (AskName(this, QStringLiteral("ツール バー名の変更"), name) && !name.isEmpty())
        m_model->RenameUserToolbar(toolbar, name);
}

void CCustomizeDlg::OnDeleteToolbar()
{
    QToolBar *toolbar = SelectedToolbar();
    if (m_model->IsUserToolbar(toolbar) &&
        Ask(this, QStringLiteral("ツール バー「%1」を削除しますか?")
                      .arg(ElideForMessage(toolbar->windowTitle()))))
        m_model->DeleteUserToolbar(toolbar);
}

void CCustomizeDlg::OnResetToolbar()
{
    QToolBar *toolbar = SelectedToolbar();
    if (toolbar && !m_model->IsUserToolbar(toolbar) &&
        Ask(this, QStringLiteral("ツール バー「%1」のボタンを既定の状態に戻しますか?")
                      .arg(ElideForMessage(toolbar->windowTitle()))))
        m_model->ResetStandardToolbar();
}

void CCustomizeDlg::OnAddCommand()
{
    QToolBar *toolbar = TargetToolbar();
    const int row = m_buttonList->currentRow();
    const int index = row >= 0 ? row + 1 : m_buttonList->count();
    if (!toolbar || !m_model->InsertButton(toolbar, index, SelectedCommand())) {
        QApplication::beep();
        return;
    }
    RefreshButtonList(index);
}

void CCustomizeDlg::OnRemoveButton()
{
    const int row = m_buttonList->currentRow();
    if (QToolBar *toolbar = TargetToolbar(); toolbar && row >= 0) {
        m_model->RemoveButton(toolbar, row);
        RefreshButtonList(row);
    }
}

void CCustomizeDlg::OnMoveButton(int delta)
{
    const int row = m_buttonList->currentRow();
    QToolBar *toolbar = TargetToolbar();
    if (toolbar && row >= 0 &&
        m_model->MoveButton(toolbar, row, toolbar, delta > 0 ? row + 2 : row - 1))
        RefreshButtonList(row + delta);
}

void CCustomizeDlg::OnInsertSeparator()
{
    const int row = m_buttonList->currentRow();
    const int index = row >= 0 ? row + 1 : m_buttonList->count();
    if (QToolBar *toolbar = TargetToolbar();
        toolbar && m_model->InsertButton(toolbar, index, ID_SEPARATOR))
        RefreshButtonList(index);
}

void CCustomizeDlg::OnImageChosen(int image)
{
    const int row = m_buttonList->currentRow();
    if (QToolBar *toolbar = TargetToolbar(); toolbar && row >= 0) {
        m_model->SetButtonImage(toolbar, row, image);
        RefreshButtonList(row);
    }
}

CCustomizeOptions CCustomizeOptions::Load()
{
    CCustomizeOptions options;
    static_cast<Settings::COptions &>(options) = Settings::Options();
    return options;
}

void CCustomizeOptions::Save() const
{
    Settings::SetOptions(*this);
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
