#pragma once

#include "conversation/passphrase.h"

#include <QString>
#include <QStringList>

#include <memory>

struct CCommandLineInfo;
struct CCommandLinePassphrases;
class CDocTemplate;
class CDocument;
class CMainFrame;
class CSearchIndex;
class QPrinter;

/// The application object: sets up the platform services, registers the two
/// chat document templates (server first), creates the main frame, carries out
/// the command line, and opens new chat windows. User-interface thread only.
class CPalaverApp
{
public:
    CPalaverApp();
    ~CPalaverApp();

    /// The one application object, or null outside its lifetime.
    static CPalaverApp *Instance();

    /// Start-up with what the command line asks (ParseCommandLine's result); false
    /// ends the program at once with ExitCode() (0 after --help or --version, 2 after
    /// a bad option, wire encoding or passphrase file, 1 when a file cannot be opened).
    bool InitInstance(const CCommandLineInfo &info);
    /// Start-up with an empty command line: no chat window opens.
    bool InitInstance();
    int ExitCode() const { return m_exitCode; }

    /// Loads Qt's own Japanese texts (qtbase_ja.qm from Qt's translations folder) for
    /// the dialogs, buttons and menus Qt supplies, once; false when the file is missing
    /// (those stay English) or there is no application object yet.
    static bool InstallQtTranslations();

    /// The usage text of --help.
    static QString Usage();

    /// ID_FILE_NEW_SERVER: a new server window (port dialog, then the relay).
    void OnFileNewServer();
    /// ID_FILE_NEW_CLIENT: a new client window (host and port dialog, then the connection).
    void OnFileNewClient();
    /// ID_FILE_NEW: no template names a file type, so nothing opens.
    void OnFileNew() {}
    /// ID_FILE_OPEN: asks for a saved conversation and opens it.
    void OnFileOpen();
    /// ID_FILE_PRINT_SETUP: the page set-up (paper, orientation, margins) of Printer().
    void OnFilePrintSetup();
    /// ID_APP_ABOUT.
    void OnAppAbout();

    /// Opens a saved conversation as a window without a network connection; on
    /// failure says so in a message box and returns null.
    CDocument *OpenDocumentFile(const QString &path);
    /// A server window listening on port, without its dialog; with a passphrase, its room's.
    CDocument *OpenServer(quint16 port, CPassphrase passphrase = {});
    /// A client window connecting to host and port, without its dialog; with a passphrase,
    /// its room's.
    CDocument *OpenClient(const QString &host, const QString &port, CPassphrase passphrase = {});

    /// InitInstance, then the main loop until the main frame closes; after a quit
    /// signal (even one during start-up) Shutdown. The exit code.
    int Run(const CCommandLineInfo &info);

    /// A quit signal: from now on nothing asks or opens, every menu, message box
    /// and dialog ends, and every running event loop (nested ones, then the
    /// main loop) returns. The windows close in Shutdown once those loops have
    /// unwound, so that nothing a dialog's caller still holds goes from under it.
    void BeginQuit();
    /// After BeginQuit, outside every event loop: closes the chat windows and
    /// the main frame without questions (the workspace is saved); the exit code, 0.
    int Shutdown();

    /// The recent-file list, newest first, at most four entries.
    const QStringList &RecentFiles() const { return m_recentFiles; }
    void AddToRecentFileList(const QString &path);

    /// The look setting: one of 210-218 (other values come from a damaged profile).
    int m_nAppLook = 0;
    /// Selects the 24-bit images of toolbars, menus and the say pane.
    const bool m_bHiColorIcons = true;

    CMainFrame *MainFrame() const { return m_mainFrame.get(); }
    CDocTemplate *ServerTemplate() const { return m_serverTemplate.get(); }
    CDocTemplate *ClientTemplate() const { return m_clientTemplate.get(); }
    /// The history of the shown lines that the search window looks through; null when the
    /// setting SearchHistory is off or its file cannot be used (SearchProblem says why).
    const std::shared_ptr<CSearchIndex> &SearchIndex() const { return m_searchIndex; }
    const QString &SearchProblem() const { return m_searchProblem; }

    /// The application's one printer, made on first use with half-inch margins: page
    /// set-up, printing and print preview all use it, and it keeps what each chose.
    QPrinter *Printer();

private:
    bool ProcessShellCommand(const CCommandLineInfo &info, CCommandLinePassphrases &passphrases);
    void LoadStdProfileSettings();
    void WriteRecentFiles() const;
    void OpenSearchIndex();

    std::unique_ptr<CDocTemplate> m_serverTemplate;
    std::unique_ptr<CDocTemplate> m_clientTemplate;
    std::unique_ptr<CMainFrame> m_mainFrame;
    std::unique_ptr<QPrinter> m_printer;
    std::shared_ptr<CSearchIndex> m_searchIndex;
    QString m_searchProblem;
    QStringList m_recentFiles;
    int m_exitCode = 1;
};
