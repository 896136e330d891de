// The desktop's secret store where no secret service runs, as on a bare desktop and in every
// test (which has no session bus): nothing is kept, every job says so, and nothing of the
// secret goes anywhere else instead, such as into the settings file.

#include "framework/secretstore.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QObject>
#include <QSettings>

#include <optional>

using namespace PalaverTest;

TEST(SecretStore, WithoutASecretServiceNothingIsKeptAnywhere)
{
    const QString secret = QStringLiteral("a secret of the test");
    QObject context;
    // The program's settings file exists, as it does once the program has run.
    QSettings().setValue(QStringLiteral("ApplicationLook"), 214);

    std::optional<bool> written;
    CSecretStore::Write("client/h:1", secret, &context, [&](bool stored) { written = stored; });
    ASSERT_TRUE(PumpUntil([&] { return written.has_value(); }, 10s));
    EXPECT_FALSE(*written);

    std::optional<CSecretStore::ERead> read;
    CSecretStore::Read("client/h:1", &context,
                       [&](CSecretStore::ERead result, const QString &text) {
                           read = result;
                           EXPECT_TRUE(text.isEmpty());
                       });
    ASSERT_TRUE(PumpUntil([&] { return read.has_value(); }, 10s));
    EXPECT_EQ(*read, CSecretStore::ERead::Unavailable);

    QSettings().sync();
    int files = 0;
    for (const char *folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        QDirIterator each(qEnvironmentVariable(folder), QDir::Files, QDirIterator::Subdirectories);
        while (each.hasNext()) {
            QFile file(each.next());
            ++files;
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
            EXPECT_FALSE(file.readAll().contains(secret.toUtf8())) << file.fileName().toStdString();
        }
    }
    EXPECT_GE(files, 1);

    // A job whose context has gone answers nobody.
    bool answered = false;
    {
        QObject gone;
        CSecretStore::Read("client/h:1", &gone,
                           [&](CSecretStore::ERead, const QString &) { answered = true; });
    }
    PumpFor(100ms);
    EXPECT_FALSE(answered);
}
