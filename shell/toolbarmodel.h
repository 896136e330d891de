#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

class CCommandTable;
class QAction;
class QMainWindow;
class QSettings;
class QToolBar;

/// User-interface thread. Keeps the contents of the standard toolbar and of up to ten
/// user-defined toolbars (object names "UserToolBar0".."UserToolBar9", control ids
/// 59432..59441), their customise buttons and the user images.
///
/// Each toolbar's buttons are held as a list of commands (0 for a separator), and the
/// toolbar's actions are rebuilt from that list whenever it changes. A command appears at
/// most once on one toolbar. The customisation dialog (CCustomizeDlg) and the dragging of
/// buttons (CToolbarDrag) work on the model through its public functions and follow its
/// signals; the main frame makes both.
class CToolbarModel : public QObject
{
    Q_OBJECT

public:
    /// One button: a command (0 for a separator) and the user image drawn instead of
    /// the command's own (-1 for none).
    struct CButton
    {
        int m_id = 0;
        int m_image = -1;
        friend bool operator==(const CButton &, const CButton &) = default;
    };

    static constexpr int MaxUserToolbars = 10;
    /// Longest name a user toolbar can have; a longer saved name gives the default name.
    static constexpr int MaxToolbarNameLength = 256;
    static constexpr qint64 MaxUserImagesFileSize = 819200;
    /// The side of a button image, user images included.
    static constexpr int ImageSize = 16;

    /// User-interface thread. Gives standard its default buttons and its customise
    /// button, and loads the user images from the current directory.
    CToolbarModel(QMainWindow *frame, CCommandTable *commands, QToolBar *standard);

    /// User-interface thread. Adds the customise button (command 126, "カスタマイズ...")
    /// at the end of toolbar, once, and gives its extension button a name to be read out.
    void AddCustomizeButton(QToolBar *toolbar);

    /// User-interface thread. Before QMainWindow::restoreState: recreates the user
    /// toolbars and the buttons of every toolbar from the group "Toolbars" of settings;
    /// the standard toolbar gets its default buttons when nothing is saved for it. A saved
    /// button list of more than four times MaxButtons() words is left out as a whole: the
    /// standard toolbar then gets its default buttons, a user toolbar none.
    void Restore(QSettings &settings);
    /// User-interface thread. Writes what Restore reads.
    void Save(QSettings &settings) const;

    /// User-interface thread. Creates a user toolbar named name (a default name when
    /// empty or longer than MaxToolbarNameLength), docked at the top, with the customise
    /// button; null when ten exist.
    QToolBar *CreateUserToolbar(const QString &name);
    /// User-interface thread. The name a new user toolbar gets by default; empty when
    /// ten exist.
    QString DefaultUserToolbarName() const;
    /// User-interface thread. Deletes a user toolbar; false for any other toolbar.
    bool DeleteUserToolbar(QToolBar *toolbar);
    /// User-interface thread. Renames a user toolbar; false for any other toolbar, an
    /// empty name or one longer than MaxToolbarNameLength.
    bool RenameUserToolbar(QToolBar *toolbar, const QString &name);
    /// User-interface thread. Standard first, then the user toolbars by slot.
    QList<QToolBar *> Toolbars() const;
    /// User-interface thread. 59392 for the standard toolbar, 59432 + slot for a user
    /// toolbar, 0 for any other.
    int ControlId(const QToolBar *toolbar) const;
    /// User-interface thread. Whether toolbar is a user-defined toolbar.
    bool IsUserToolbar(const QToolBar *toolbar) const;

    /// User-interface thread. Most buttons (separators included) one toolbar holds: each
    /// command once, with a separator between any two.
    int MaxButtons() const;
    /// User-interface thread. The buttons of toolbar in order (without the customise
    /// button); empty for a toolbar that is none of ours.
    std::vector<CButton> Buttons(const QToolBar *toolbar) const;
    /// User-interface thread. The action standing for button index of toolbar (the
    /// command's own action, or one drawn with a user image), or null.
    QAction *ButtonAction(const QToolBar *toolbar, int index) const;
    /// User-interface thread. Inserts command id (0: a separator) before button index
    /// (at the end when index is out of range). False when the toolbar already has the
    /// command, the command cannot be put on a toolbar or the toolbar is full.
    bool InsertButton(QToolBar *toolbar, int index, int id);
    /// User-interface thread. Removes button index.
    void RemoveButton(QToolBar *toolbar, int index);
    /// User-interface thread. Moves (or copies) button index of from before button
    /// toIndex of to, where toIndex counts the buttons before the move (the end when
    /// out of range). False when nothing changed.
    bool MoveButton(QToolBar *from, int index, QToolBar *to, int toIndex, bool copy = false);
    /// User-interface thread. Draws button index with user image image (-1: the
    /// command's own image again). Separators carry no image.
    void SetButtonImage(QToolBar *toolbar, int index, int image);
    /// User-interface thread. The standard toolbar's default buttons again.
    void ResetStandardToolbar();

    /// User-interface thread. The user images loaded from ".\UserImages.bmp" at start
    /// (16x16 each, left to right, top to bottom), empty when the file is missing,
    /// unreadable or over 819200 bytes.
    const QList<QIcon> &UserImages() const { return m_userImages; }
    /// User-interface thread. Replaces the user images by those of path; none when the
    /// file is missing, unreadable, not a BMP or over 819200 bytes. Nothing is reported.
    void LoadUserImages(const QString &path = QStringLiteral("UserImages.bmp"));

    /// Any thread. A command's text as lists and text labels show it: without the access
    /// key, "開く(&O)..." → "開く...".
    static QString PlainText(QString text);

signals:
    /// A toolbar was created, deleted, renamed, shown or hidden, or its buttons changed.
    void ToolbarsChanged();
    /// The buttons of toolbar were put on it anew (or the toolbar was made): their widgets
    /// are new ones.
    void ButtonsRebuilt(QToolBar *toolbar);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct CBar
    {
        QToolBar *m_toolbar = nullptr;
        int m_slot = -1; // -1 for the standard toolbar
        std::vector<CButton> m_buttons;
        std::vector<QAction *> m_actions; // one per button, as put on the toolbar
        std::vector<QAction *> m_owned;   // separators and user-image stand-ins
    };

    CBar *Find(const QToolBar *toolbar);
    const CBar *Find(const QToolBar *toolbar) const;
    bool SlotTaken(int slot) const;
    QToolBar *MakeUserToolbar(int slot, const QString &name);
    void Rebuild(CBar &bar);
    QAction *MakeImageAction(CBar &bar, const CButton &button);
    bool CanHold(const CBar &bar, int id, int ignoreIndex = -1) const;
    std::optional<std::vector<CButton>> ParseButtons(const QString &text) const;
    static QString FormatButtons(const std::vector<CButton> &buttons);

    QMainWindow *m_frame;
    CCommandTable *m_commands;
    QToolBar *m_standard;
    std::vector<CBar> m_bars; // standard first, then user toolbars by slot
    std::vector<int> m_allowed;
    QList<QIcon> m_userImages;
};
