#include "shell/app.h"

#include "conversation/palaverdocclient.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "conversation/searchindex.h"
#include "framework/accessible.h"
#include "framework/ctxmenu.h"
#include "framework/dialog.h"
#include "framework/doctemplate.h"
#include "framework/pagesetup.h"
#include "framework/winapp.h"
#include "lines/chatlines.h"
#include "res/resource.h"
#include "res/settings.h"
#include "res/strings.h"
#include "res/version.h"
#include "shell/aboutdlg.h"
#include "shell/childframe.h"
#include "shell/cmdline.h"
#include "shell/cntritem.h"
#include "shell/looks.h"
#include "shell/mainframe.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMdiArea>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPointer>
#include <QPrinter>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <optional>
#include <utility>

namespace {

CPalaverApp *g_app = nullptr;

// The encoding of the messages on the network, for every window: --encoding, else
// the profile's WireEncoding, else the locale's. It is set here, before any chat
// window starts an I/O thread, and never again.
bool SetUpWireEncoding(const CCommandLineInfo &info)
{
    QString name;
    QString source;
    if (info.m_encoding) {
        name = *info.m_encoding;
        source = QStringLiteral("--encoding");
    } else {
        name = Settings::WireEncoding();
        source = QStringLiteral("the %1 setting in %2")
                     .arg(QLatin1String(Settings::kWireEncoding), Settings::FileName());
    }
    std::string error;
    if (ChatLines::SetWireEncoding(name.toLocal8Bit().toStdString(), &error))
        return true;
    std::fprintf(stderr, "palaver: %s: %s\n", qUtf8Printable(source), error.c_str());
    return false;
}

} // namespace

namespace {

// The few texts of Qt's file and print dialogs that its Japanese catalogue leaves
// untranslated, by the context Qt looks them up in; consulted only after the catalogue.
class CQtCatalogueGaps : public QTranslator
{
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        struct CGap
        {
            const char *m_context;
            const char *m_english;
            const char *m_japanese;
        };
        static const CGap gaps[] = {
            {"QAbstractFileIconProvider", "Folder", "フォルダ"},
            {"QAbstractFileIconProvider", "Drive", "ドライブ"},
            {"QAbstractFileIconProvider", "Shortcut", "ショートカット"},
            {"QAbstractFileIconProvider", "Alias", "エイリアス"},
            {"QAbstractFileIconProvider", "Unknown", "不明"},
            // The copies and options pages of the print dialog.
            {"QPrintSettingsOutput", "Pages", "ページ指定"},
            {"QPrintSettingsOutput", "Double Sided Printing", "両面印刷"},
            {"QPrintSettingsOutput", "Off", "なし"},
            {"QPrintSettingsOutput", "Long side binding", "長辺綴じ"},
            {"QPrintSettingsOutput", "Short side binding", "短辺綴じ"},
            // The printer properties, a tab of a system printer's options.
            {"QPrintPropertiesWidget", "Advanced", "詳細設定"},
        };
        for (const CGap &gap : gaps) {
            if (qstrcmp(context, gap.m_context) == 0 && qstrcmp(sourceText, gap.m_english) == 0)
                return QString::fromUtf8(gap.m_japanese);
        }
        return {};
    }
};

} // namespace

bool CPalaverApp::InstallQtTranslations()
{
    // Once per process: the translators live as long as the application.
    static QTranslator *translator = nullptr;
    if (translator)
        return true;
    if (!QCoreApplication::instance())
        return false;
    auto *candidate = new QTranslator(QCoreApplication::instance());
    if (!candidate->load(QStringLiteral("qtbase_ja"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete candidate;
        return false;
    }
    // The last one installed is asked first.
    QCoreApplication::installTranslator(new CQtCatalogueGaps(QCoreApplication::instance()));
    QCoreApplication::installTranslator(candidate);
    // Qt's dialogs take some texts by the default locale rather than from the
    // catalogue: the file types of the file dialogs (the shared MIME database's
    // comments). The program formats no numbers or dates by locale, so its own
    // texts stay as they are; the system locale (QLocale::system) is untouched.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    translator = candidate;
    return true;
}

CPalaverApp::CPalaverApp()
{
    g_app = this;
}

CPalaverApp::~CPalaverApp()
{
    // The chat windows close before the templates that made them go.
    m_mainFrame.reset();
    // Its threads end with the last window that holds it.
    CPalaverDoc::SetSearchIndex(nullptr);
    m_searchIndex.reset();
    SetRecentFileHandler({});
    g_app = nullptr;
}

CPalaverApp *CPalaverApp::Instance()
{
    return g_app;
}

QString CPalaverApp::Usage()
{
    return CommandLineUsage();
}

bool CPalaverApp::InitInstance()
{
    return InitInstance(CCommandLineInfo());
}

bool CPalaverApp::InitInstance(const CCommandLineInfo &info)
{
    if (const std::optional<int> code = AnswerCommandLine(info)) {
        m_exitCode = *code;
        return false;
    }

    // The runtime's wide/narrow conversions follow the user's locale.
    std::setlocale(LC_ALL, "");
    // The program speaks Japanese whatever the locale, and so do the dialogs,
    // buttons and menus that Qt supplies. Without the translations they stay English.
    InstallQtTranslations();
    SetRegistryKey(QString::fromUtf8(Settings::kRegistryKey));
    QCoreApplication::setApplicationName(LoadString(AFX_IDS_APP_TITLE));
    QApplication::setApplicationVersion(QStringLiteral(PALAVER_VERSION));
    // Names the installed desktop entry, whose icon Wayland shows for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.palaver.palaver"));
    if (!SetUpWireEncoding(info)) {
        m_exitCode = 2;
        return false;
    }
    // Read before any window opens, so that a file refused ends the program as a bad option
    // does; each passphrase is wiped once its window has made the room key.
    CCommandLinePassphrases passphrases;
    if (QString error; !ReadPassphraseFiles(info, passphrases, error)) {
        std::fprintf(stderr, "palaver: %s\n", qUtf8Printable(error));
        m_exitCode = 2;
        return false;
    }
    LoadStdProfileSettings();
    OpenSearchIndex();
    SetRecentFileHandler([this](const QString &path) { AddToRecentFileList(path); });

    m_serverTemplate =
        CDocTemplate::Make<CPalaverDocServer, CChildFrame, CPalaverView>(IDR_MAINFRAME);
    m_clientTemplate =
        CDocTemplate::Make<CPalaverDocClient, CChildFrame, CPalaverView>(IDR_MAINFRAME);
    m_serverTemplate->SetContainerInfo<CPalaverCntrItem>();
    m_clientTemplate->SetContainerInfo<CPalaverCntrItem>();

    // The context menus go by name, as customisation lists them; the edit menu
    // is also the chat view's right-click menu.
    CContextMenuManager::AddMenu(LoadString(IDS_EDIT_MENU), IDR_POPUP_EDIT);
    CContextMenuManager::AddMenu(LoadString(IDS_EXPLORER), IDR_POPUP_EXPLORER);

    // Screen readers are told of the toolbar buttons on screen alone.
    InstallToolBarAccessibility();
    // A widget style the user asked for stays; the looks then change only the colours.
    KeepRequestedStyle(info.m_style || !qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"));
    m_mainFrame = std::make_unique<CMainFrame>();
    if (!m_mainFrame->LoadFrame()) {
        m_mainFrame.reset();
        return false;
    }
    SetMainWindow(m_mainFrame.get());
    m_serverTemplate->SetMainFrame(m_mainFrame.get());
    m_clientTemplate->SetMainFrame(m_mainFrame.get());
    m_mainFrame->show();

    if (!ProcessShellCommand(info, passphrases)) {
        m_exitCode = 1;
        return false;
    }
    m_exitCode = 0;
    return true;
}

bool CPalaverApp::ProcessShellCommand(const CCommandLineInfo &info,
                                      CCommandLinePassphrases &passphrases)
{
    // Servers first, so that clients of the same command line find them listening.
    // A quit signal during a box of one of them opens none of the rest.
    for (std::size_t i = 0; i < info.m_servers.size(); ++i)
        OpenServer(info.m_servers[i], std::move(passphrases.m_servers.at(i)));
    for (std::size_t i = 0; i < info.m_clients.size(); ++i) {
        const CCommandLineInfo::CClientTarget &target = info.m_clients[i];
        OpenClient(target.m_host, target.m_port, std::move(passphrases.m_clients.at(i)));
    }
    for (const QString &file : info.m_files) {
        if (!OpenDocumentFile(file))
            return false;
    }
    return true;
}

int CPalaverApp::Run(const CCommandLineInfo &info)
{
    const bool started = InitInstance(info);
    if (IsQuitting())
        return Shutdown();
    if (!started)
        return ExitCode();
    const int code = QApplication::exec();
    return IsQuitting() ? Shutdown() : code;
}

void CPalaverApp::BeginQuit()
{
    if (IsQuitting())
        return;
    SetQuitting();
    CDocument::SetPromptsEnabled(false);
    // Menus first: each runs a loop of its own and holds the input.
    for (int i = 0; i < 32 && QApplication::activePopupWidget(); ++i)
        QApplication::activePopupWidget()->close();
    // Then every dialog: a message box closes as its escape button would answer
    // (a save question as Cancel); one without an escape button is rejected.
    QList<QPointer<QDialog>> dialogs;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QDialog *>(window); dialog && dialog->isVisible())
            dialogs.append(dialog);
    }
    for (const QPointer<QDialog> &dialog : dialogs) {
        if (dialog && dialog->isVisible())
            dialog->close();
        if (dialog && dialog->isVisible())
            dialog->reject();
    }
    // Whatever loop is left (a drag, a wait) returns too, and a loop started from
    // now on returns at once.
    QCoreApplication::exit(0);
}

int CPalaverApp::Shutdown()
{
    if (m_mainFrame)
        m_mainFrame->close();
    // The chat windows close with deleteLater; no loop runs any more to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_exitCode = 0;
    return m_exitCode;
}

void CPalaverApp::OnFileNewServer()
{
    if (!IsQuitting())
        m_serverTemplate->OpenDocumentFile();
}

void CPalaverApp::OnFileNewClient()
{
    if (!IsQuitting())
        m_clientTemplate->OpenDocumentFile();
}

void CPalaverApp::OnFileOpen()
{
    if (IsQuitting())
        return;
    const QString path = QFileDialog::getOpenFileName(m_mainFrame.get(), QStringLiteral("開く"), {},
                                                      CDocument::FileFilter());
    if (!path.isEmpty())
        OpenDocumentFile(path);
}

CDocument *CPalaverApp::OpenDocumentFile(const QString &path)
{
    if (IsQuitting())
        return nullptr;
    // A file already open is shown rather than opened twice.
    const QString canonical = QFileInfo(path).absoluteFilePath();
    for (CMDIChildWndEx *frame : m_mainFrame->ChildFrames()) {
        CDocument *doc = frame->GetActiveDocument();
        if (doc && !doc->GetPathName().isEmpty() &&
            QFileInfo(doc->GetPathName()).absoluteFilePath() == canonical) {
            frame->showNormal();
            m_mainFrame->MdiArea()->setActiveSubWindow(frame);
            return doc;
        }
    }
    // The first template takes saved conversations; they run no OnNewDocument
    // and so have no network side.
    CDocument *doc = m_serverTemplate->OpenDocumentFile(canonical);
    if (!doc) {
        m_recentFiles.removeAll(canonical);
        WriteRecentFiles();
        m_mainFrame->UpdateRecentFiles();
        return nullptr;
    }
    AddToRecentFileList(canonical);
    return doc;
}

CDocument *CPalaverApp::OpenServer(quint16 port, CPassphrase passphrase)
{
    if (IsQuitting())
        return nullptr;
    return m_serverTemplate->OpenNewDocument([port, &passphrase](CDocument &doc) {
        return static_cast<CPalaverDocServer &>(doc).Listen(port, std::move(passphrase));
    });
}

CDocument *CPalaverApp::OpenClient(const QString &host, const QString &port, CPassphrase passphrase)
{
    if (IsQuitting())
        return nullptr;
    return m_clientTemplate->OpenNewDocument([&host, &port, &passphrase](CDocument &doc) {
        return static_cast<CPalaverDocClient &>(doc).Connect(host, port, std::move(passphrase));
    });
}

QPrinter *CPalaverApp::Printer()
{
    if (!m_printer) {
        m_printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        // Half an inch (720 twips) on every side until the page set-up says otherwise.
        m_printer->setPageMargins(QMarginsF(12.7, 12.7, 12.7, 12.7), QPageLayout::Millimeter);
    }
    return m_printer.get();
}

void CPalaverApp::OnFilePrintSetup()
{
    if (IsQuitting())
        return;
    QPrinter *printer = Printer();
    // Qt's page set-up knows the papers and options of a printer of the system, but
    // warns on the standard error about any other; ours sets paper, orientation and
    // margins on any, a PDF printer included.
    if (printer->outputFormat() == QPrinter::NativeFormat) {
        QPageSetupDialog dialog(printer, m_mainFrame.get());
        dialog.exec();
        return;
    }
    CPageSetupDlg dialog(m_mainFrame.get());
    dialog.DoModal(printer);
}

// The history index of the shown lines, when the setting wants one. A file it cannot use is
// said once, in a message box after start, and the program goes on without search.
void CPalaverApp::OpenSearchIndex()
{
    if (!Settings::SearchHistory()) {
        m_searchProblem = QStringLiteral("履歴の検索は設定 %1 で切ってあります。")
                              .arg(QLatin1String(Settings::kSearchHistory));
        return;
    }
    CSearchIndex::COptions options;
    options.m_days = Settings::SearchHistoryDays();
    // From this thread while the index opens, from its writer or query thread later.
    auto report = [](const QString &text) {
        QMetaObject::invokeMethod(
            qApp,
            [text] {
                if (IsQuitting())
                    return;
                CPalaverApp *app = Instance();
                QMessageBox::warning(app ? app->MainFrame() : nullptr,
                                     LoadString(AFX_IDS_APP_TITLE), text);
            },
            Qt::QueuedConnection);
    };
    auto index = std::make_shared<CSearchIndex>(CSearchIndex::DefaultPath(), report, options);
    if (!index->IsOpen()) {
        m_searchProblem = index->Problem();
        return;
    }
    m_searchIndex = std::move(index);
    CPalaverDoc::SetSearchIndex(m_searchIndex);
}

void CPalaverApp::OnAppAbout()
{
    CAboutDlg dlg;
    dlg.DoModal();
}

void CPalaverApp::LoadStdProfileSettings()
{
    m_recentFiles = Settings::RecentFiles();
}

void CPalaverApp::AddToRecentFileList(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    m_recentFiles.removeAll(absolute);
    m_recentFiles.prepend(absolute);
    while (m_recentFiles.size() > Settings::kRecentFileCount)
        m_recentFiles.removeLast();
    WriteRecentFiles();
    if (m_mainFrame)
        m_mainFrame->UpdateRecentFiles();
}

void CPalaverApp::WriteRecentFiles() const
{
    Settings::SetRecentFiles(m_recentFiles);
}
