#pragma once

// The program as main starts it, without main's event loop: a test drives it and pumps
// events itself. The main frame is closed after each test.

#include "shell/app.h"
#include "shell/mainframe.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace PalaverTest {

class CStartedApp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_app.InitInstance());
        m_frame = m_app.MainFrame();
    }

    void TearDown() override
    {
        if (m_frame)
            m_frame->close();
        PumpFor(std::chrono::milliseconds(20));
    }

    CPalaverApp m_app;
    CMainFrame *m_frame = nullptr;
};

} // namespace PalaverTest
