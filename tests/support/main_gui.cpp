#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <clocale>

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    // Settings and recent files of a test run never touch the user's own, and
    // every run starts from empty settings.
    // (Qt's own test mode would share one settings folder among all test processes.)
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // Nor the user's secret service: there is no session bus, as on a bare desktop, so no
    // passphrase of a test is ever remembered (a test that wants a store puts its own in).
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-bus").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
