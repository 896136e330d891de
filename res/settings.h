#pragma once

#include "res/resource.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

class QSettings;

// The profile: every entry the program keeps, with its default, and the one place that
// reads and writes them. The profile is the settings store of the organisation
// kRegistryKey and the application's title, both set at start before the first entry is
// read. An entry that is missing, or whose value is invalid, reads as its default; so does
// a number out of its entry's range.
// User-interface thread only.
namespace Settings {

/// The organisation name, the folder of the profile.
inline constexpr char kRegistryKey[] =
    "アプリケーション ウィザードで生成されたローカル アプリケーション";

// Top-level entries ("[General]" in the file).
inline constexpr char kApplicationLook[] = "ApplicationLook";
inline constexpr int kDefaultApplicationLook = ID_LOOK_VS_2005;
inline constexpr char kWireEncoding[] = "WireEncoding"; // empty: the locale's encoding
inline constexpr char kConnectTimeout[] = "ConnectTimeout";
inline constexpr std::chrono::seconds kDefaultConnectTimeout{15};
inline constexpr std::chrono::seconds kMinConnectTimeout{1};
inline constexpr std::chrono::seconds kMaxConnectTimeout{3600};
inline constexpr char kScrollbackLines[] = "ScrollbackLines";
inline constexpr int kDefaultScrollbackLines = 100000;
inline constexpr int kMaxScrollbackLines = 10000000;
inline constexpr char kLogFolder[] = "LogFolder"; // empty: no conversation logs
inline constexpr char kHistoryLines[] = "HistoryLines";
inline constexpr int kDefaultHistoryLines = 0; // no history
inline constexpr int kMaxHistoryLines = 10000000;
inline constexpr char kListenAddress[] = "ListenAddress";
inline constexpr char kDefaultListenAddress[] = "0.0.0.0";
inline constexpr char kDisplayName[] = "DisplayName"; // empty: messages go out as written
inline constexpr char kShowTimestamps[] = "ShowTimestamps";
inline constexpr bool kDefaultShowTimestamps = false;
inline constexpr char kNotifications[] = "Notifications";
inline constexpr bool kDefaultNotifications = true;
inline constexpr char kAutoReconnect[] = "AutoReconnect";
inline constexpr bool kDefaultAutoReconnect = false;

// Groups and their entries.
inline constexpr char kRecentFileGroup[] = "Recent File List";
inline constexpr char kRecentFileEntry[] = "File%1"; // File1 .. File<kRecentFileCount>
inline constexpr int kRecentFileCount = 4;

inline constexpr char kOptionsGroup[] = "Options";
inline constexpr char kMenuShadows[] = "MenuShadows";
inline constexpr char kTextLabels[] = "TextLabels";
inline constexpr char kMenuAnimation[] = "MenuAnimation";

inline constexpr char kWorkspaceGroup[] = "Workspace";
inline constexpr char kGeometry[] = "Geometry";
inline constexpr char kState[] = "State";

inline constexpr char kToolbarsGroup[] = "Toolbars";
inline constexpr char kStandardToolbar[] = "Standard";
inline constexpr char kUserToolbars[] = "UserToolbars"; // an array of Slot, Name, Buttons
inline constexpr char kSlot[] = "Slot";
inline constexpr char kName[] = "Name";
inline constexpr char kButtons[] = "Buttons";
/// The user toolbar entries that are read, whatever number a damaged profile claims.
inline constexpr int kMaxUserToolbarEntries = 100;

/// The path of the profile, for messages.
QString FileName();

/// The look, one of the look commands 210-218 (a damaged profile may hold any int; the
/// frame falls back on its own); the default for a value that is no int.
int ApplicationLook();
void SetApplicationLook(int id);

/// The name of the wire encoding; empty: the locale's.
QString WireEncoding();

/// How long a client window waits for each address of its host; the default when the
/// entry is no number of seconds from kMinConnectTimeout to kMaxConnectTimeout.
std::chrono::seconds ConnectTimeout();

/// The most paragraphs a chat window's view keeps; 0: no bound. The default for a value
/// that is no number from 0 to kMaxScrollbackLines.
int ScrollbackLines();

/// The most messages a server window sends each peer it accepts before anything live (the
/// room's newest, within the networking core's byte bound); 0: none. The default for a value
/// that is no number from 0 to kMaxHistoryLines.
int HistoryLines();

/// The folder of the conversation logs; empty: none.
QString LogFolder();

/// The address every server window listens on, as written (an IPv4 or IPv6 address; the
/// window refuses anything else); the default when the entry is missing or empty.
QString ListenAddress();

/// The name the say pane puts before every message it sends ("NAME: text"), without the
/// spaces around it; empty (the default): none.
QString DisplayName();
void SetDisplayName(const QString &name);

/// Whether a chat window starts every line it shows with the time of its arrival.
bool ShowTimestamps();
void SetShowTimestamps(bool show);

/// Whether a line that arrives in a client window while the main window is not the active
/// window shows a desktop notification (server windows never do); the default for a value
/// that is no truth value.
bool Notifications();

/// Whether a client window whose connection was lost connects again by itself.
bool AutoReconnect();

/// The recent files, newest first: the entries File1.. that are not empty.
QStringList RecentFiles();
/// Writes the first kRecentFileCount of files and removes the entries past them.
void SetRecentFiles(const QStringList &files);

/// The group "Options", the options page of the customisation dialog.
struct COptions
{
    enum EAnimation { NoAnimation = 0, Slide = 1, Fade = 2 };

    bool m_menuShadows = true;         // drop shadows under the menus
    bool m_textLabels = false;         // text labels under the toolbar buttons' images
    int m_menuAnimation = NoAnimation; // how menus open; another number reads as NoAnimation
};
COptions Options();
void SetOptions(const COptions &options);

/// The group "Workspace": the main frame's geometry and the state of its bars and panes.
struct CWorkspace
{
    QByteArray m_geometry;
    QByteArray m_state;
};
CWorkspace Workspace();
void SetWorkspace(const CWorkspace &workspace);

/// The group "Toolbars": each toolbar's buttons as the toolbar model words them.
struct CUserToolbar
{
    int m_slot = -1; // -1 when the entry is no number from 0 to the int's largest
    QString m_name;
    QString m_buttons;
};
struct CToolbars
{
    std::optional<QString> m_standard; // none when nothing is saved for it
    std::vector<CUserToolbar> m_user;  // in the order saved, at most kMaxUserToolbarEntries
};
/// Toolbars are read from and written to a store of the caller's: the profile
/// (a default-constructed QSettings) or another.
CToolbars Toolbars(QSettings &store);
/// Replaces the whole group.
void SetToolbars(QSettings &store, const CToolbars &toolbars);

} // namespace Settings
