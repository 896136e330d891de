#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <clocale>

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    // As the widget tests' runner: settings and data of a run never touch the user's own.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
