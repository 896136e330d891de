#include "shell/toolbarmodel.h"

#include "framework/accessible.h"
#include "res/resource.h"
#include "res/settings.h"
#include "res/strings.h"
#include "res/toolbars.h"
#include "shell/commands.h"

#include <QAction>
#include <QBuffer>
#include <QEvent>
#include <QFile>
#include <QImageReader>
#include <QMainWindow>
#include <QRegularExpression>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A toolbar's saved button list may hold this many times more words than the toolbar can
// hold buttons (unknown commands and repeats are skipped); a longer list is dropped whole.
constexpr int kParseWordsFactor = 4;
// No uncompressed bitmap within the size limit holds more pixels (one bit each); a
// compressed one that claims more is refused rather than decoded.
constexpr qint64 kMaxUserImagePixels = CToolbarModel::MaxUserImagesFileSize * 8;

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
        info.st_size > CToolbarModel::MaxUserImagesFileSize ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    // One byte more than allowed: a file that grew meanwhile is caught, not read on.
    QByteArray data = file.read(CToolbarModel::MaxUserImagesFileSize + 1);
    if (data.size() > CToolbarModel::MaxUserImagesFileSize)
        return {};
    return data;
}

QString UserToolbarName(int slot)
{
    return QStringLiteral("ユーザー定義 %1").arg(slot + 1);
}

} // namespace

QString CToolbarModel::PlainText(QString text)
{
    static const QRegularExpression accessKey(QStringLiteral("\\(&[^&)]\\)"));
    text.remove(accessKey);
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text.trimmed();
}

CToolbarModel::CToolbarModel(QMainWindow *frame, CCommandTable *commands, QToolBar *standard)
    : QObject(frame)
    , m_frame(frame)
    , m_commands(commands)
    , m_standard(standard)
{
    for (int id : commands->CustomizableCommands())
        m_allowed.push_back(id);
    for (int id : LoadToolBar(IDR_MAINFRAME_256)) {
        if (id != ID_SEPARATOR &&
            std::find(m_allowed.begin(), m_allowed.end(), id) == m_allowed.end())
            m_allowed.push_back(id);
    }
    m_allowed.erase(std::remove(m_allowed.begin(), m_allowed.end(), ID_VIEW_CUSTOMIZE),
                    m_allowed.end());

    CBar bar;
    bar.m_toolbar = standard;
    m_bars.push_back(bar);
    AddCustomizeButton(standard);
    ResetStandardToolbar();
    LoadUserImages();
}

void CToolbarModel::AddCustomizeButton(QToolBar *toolbar)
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
    // The extension button, shown when the buttons do not all fit, has no text of its own
    // for a screen reader to say.
    MakeToolBarExtensionAccessible(toolbar, QStringLiteral("その他のボタン"));
    // Shown and hidden toolbars are told, and the new buttons, which are dragged.
    toolbar->installEventFilter(this);
    emit ButtonsRebuilt(toolbar);
}

CToolbarModel::CBar *CToolbarModel::Find(const QToolBar *toolbar)
{
    for (CBar &bar : m_bars) {
        if (bar.m_toolbar == toolbar && toolbar)
            return &bar;
    }
    return nullptr;
}

const CToolbarModel::CBar *CToolbarModel::Find(const QToolBar *toolbar) const
{
    return const_cast<CToolbarModel *>(this)->Find(toolbar);
}

bool CToolbarModel::SlotTaken(int slot) const
{
    return std::any_of(m_bars.begin(), m_bars.end(),
                       [slot](const CBar &bar) { return bar.m_slot == slot; });
}

QToolBar *CToolbarModel::MakeUserToolbar(int slot, const QString &name)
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

QToolBar *CToolbarModel::CreateUserToolbar(const QString &name)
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

QString CToolbarModel::DefaultUserToolbarName() const
{
    for (int slot = 0; slot < MaxUserToolbars; ++slot) {
        if (!SlotTaken(slot))
            return UserToolbarName(slot);
    }
    return {};
}

bool CToolbarModel::DeleteUserToolbar(QToolBar *toolbar)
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

bool CToolbarModel::RenameUserToolbar(QToolBar *toolbar, const QString &name)
{
    if (!IsUserToolbar(toolbar) || name.trimmed().isEmpty() ||
        name.trimmed().size() > MaxToolbarNameLength)
        return false;
    toolbar->setWindowTitle(name.trimmed());
    emit ToolbarsChanged();
    return true;
}

QList<QToolBar *> CToolbarModel::Toolbars() const
{
    QList<QToolBar *> toolbars;
    for (const CBar &bar : m_bars)
        toolbars.append(bar.m_toolbar);
    return toolbars;
}

int CToolbarModel::ControlId(const QToolBar *toolbar) const
{
    const CBar *bar = Find(toolbar);
    if (!bar)
        return 0;
    return bar->m_slot < 0 ? AFX_IDW_TOOLBAR : ID_USER_TOOLBAR_FIRST + bar->m_slot;
}

bool CToolbarModel::IsUserToolbar(const QToolBar *toolbar) const
{
    const CBar *bar = Find(toolbar);
    return bar && bar->m_slot >= 0;
}

std::vector<CToolbarModel::CButton> CToolbarModel::Buttons(const QToolBar *toolbar) const
{
    const CBar *bar = Find(toolbar);
    return bar ? bar->m_buttons : std::vector<CButton>();
}

QAction *CToolbarModel::ButtonAction(const QToolBar *toolbar, int index) const
{
    const CBar *bar = Find(toolbar);
    if (!bar || index < 0 || index >= int(bar->m_actions.size()))
        return nullptr;
    return bar->m_actions[index];
}

bool CToolbarModel::CanHold(const CBar &bar, int id, int ignoreIndex) const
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

bool CToolbarModel::InsertButton(QToolBar *toolbar, int index, int id)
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

void CToolbarModel::RemoveButton(QToolBar *toolbar, int index)
{
    CBar *bar = Find(toolbar);
    if (!bar || index < 0 || index >= int(bar->m_buttons.size()))
        return;
    bar->m_buttons.erase(bar->m_buttons.begin() + index);
    Rebuild(*bar);
    emit ToolbarsChanged();
}

bool CToolbarModel::MoveButton(QToolBar *from, int index, QToolBar *to, int toIndex, bool copy)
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

void CToolbarModel::SetButtonImage(QToolBar *toolbar, int index, int image)
{
    CBar *bar = Find(toolbar);
    if (!bar || index < 0 || index >= int(bar->m_buttons.size()) ||
        bar->m_buttons[index].m_id == ID_SEPARATOR)
        return;
    bar->m_buttons[index].m_image = image >= 0 ? image : -1;
    Rebuild(*bar);
    emit ToolbarsChanged();
}

void CToolbarModel::ResetStandardToolbar()
{
    CBar &standard = m_bars.front();
    standard.m_buttons.clear();
    for (int id : LoadToolBar(IDR_MAINFRAME_256))
        standard.m_buttons.push_back(CButton{id, -1});
    Rebuild(standard);
    emit ToolbarsChanged();
}

void CToolbarModel::Rebuild(CBar &bar)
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
    emit ButtonsRebuilt(toolbar);
}

QAction *CToolbarModel::MakeImageAction(CBar &bar, const CButton &button)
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

int CToolbarModel::MaxButtons() const
{
    // Every command once, with a separator between any two.
    return 2 * int(m_allowed.size()) + 1;
}

std::optional<std::vector<CToolbarModel::CButton>>
CToolbarModel::ParseButtons(const QString &text) const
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

QString CToolbarModel::FormatButtons(const std::vector<CButton> &buttons)
{
    QStringList words;
    for (const CButton &button : buttons) {
        words.append(button.m_image >= 0
                         ? QStringLiteral("%1:%2").arg(button.m_id).arg(button.m_image)
                         : QString::number(button.m_id));
    }
    return words.join(QLatin1Char(' '));
}

void CToolbarModel::Restore(QSettings &settings)
{
    while (m_bars.size() > 1)
        DeleteUserToolbar(m_bars.back().m_toolbar);

    const Settings::CToolbars saved = Settings::Toolbars(settings);
    CBar &standard = m_bars.front();
    const std::optional<std::vector<CButton>> buttons =
        saved.m_standard ? ParseButtons(*saved.m_standard) : std::nullopt;
    if (buttons) {
        standard.m_buttons = *buttons;
        Rebuild(standard);
    } else {
        ResetStandardToolbar();
    }

    for (const Settings::CUserToolbar &user : saved.m_user) {
        if (m_bars.size() >= std::size_t(MaxUserToolbars) + 1)
            break;
        if (user.m_slot < 0 || user.m_slot >= MaxUserToolbars || SlotTaken(user.m_slot))
            continue;
        CBar *bar = Find(MakeUserToolbar(user.m_slot, user.m_name));
        bar->m_buttons = ParseButtons(user.m_buttons).value_or(std::vector<CButton>());
        Rebuild(*bar);
    }
    emit ToolbarsChanged();
}

void CToolbarModel::Save(QSettings &settings) const
{
    Settings::CToolbars saved;
    saved.m_standard = FormatButtons(m_bars.front().m_buttons);
    for (std::size_t i = 1; i < m_bars.size(); ++i) {
        const CBar &bar = m_bars[i];
        saved.m_user.push_back(
            {bar.m_slot, bar.m_toolbar->windowTitle(), FormatButtons(bar.m_buttons)});
    }
    Settings::SetToolbars(settings, saved);
}

void CToolbarModel::LoadUserImages(const QString &path)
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
        for (int y = 0; y + ImageSize <= image.height(); y += ImageSize) {
            for (int x = 0; x + ImageSize <= image.width(); x += ImageSize)
                m_userImages.append(
                    QIcon(QPixmap::fromImage(image.copy(x, y, ImageSize, ImageSize))));
        }
    }
    for (CBar &bar : m_bars)
        Rebuild(bar);
    emit ToolbarsChanged();
}

bool CToolbarModel::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
        if (Find(qobject_cast<QToolBar *>(watched)))
            emit ToolbarsChanged();
        return false;
    default:
        return false;
    }
}
