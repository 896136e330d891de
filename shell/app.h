#pragma once

#include <memory>

class CDocTemplate;
class CMainFrame;

/// The application object: sets up the platform services, registers the two
/// chat document templates (server first), creates the main frame, and opens
/// new chat windows. User-interface thread only.
class CPalaverApp
{
public:
    CPalaverApp();
    ~CPalaverApp();

    /// The one application object, or null outside its lifetime.
    static CPalaverApp *Instance();

    /// Start-up; false ends the program at once.
    bool InitInstance();

    /// A new server window: port dialog, then the relay.
    void OnFileNewServer();
    /// A new client window: host and port dialog, then the connection.
    void OnFileNewClient();

    CMainFrame *MainFrame() const { return m_mainFrame.get(); }
    CDocTemplate *ServerTemplate() const { return m_serverTemplate.get(); }
    CDocTemplate *ClientTemplate() const { return m_clientTemplate.get(); }

private:
    std::unique_ptr<CDocTemplate> m_serverTemplate;
    std::unique_ptr<CDocTemplate> m_clientTemplate;
    std::unique_ptr<CMainFrame> m_mainFrame;
};
