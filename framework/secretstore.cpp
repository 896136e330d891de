#include "framework/secretstore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QObject>

#include <utility>

namespace {

// The name under which the secret service lists the program's secrets.
const QString kService = QStringLiteral("palaver");

// A job of QtKeychain, set up as every one of ours: it deletes itself once it has answered, and
// never falls back to a file of its own in the clear.
template<typename Job> Job *MakeJob(const QString &name)
{
    auto *job = new Job(kService, QCoreApplication::instance());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(name);
    return job;
}

class CKeychainBackend final : public CSecretStore::CBackend
{
public:
    void Read(const QString &name, QObject *context, CSecretStore::CReadDone done) override
    {
        auto *job = MakeJob<QKeychain::ReadPasswordJob>(name);
        QObject::connect(job, &QKeychain::Job::finished, context,
                         [done = std::move(done)](QKeychain::Job *finished) {
                             auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
                             switch (read->error()) {
                             case QKeychain::NoError:
                                 done(CSecretStore::ERead::Found, read->textData());
                                 break;
                             case QKeychain::EntryNotFound:
                                 done(CSecretStore::ERead::NotFound, {});
                                 break;
                             default:
                                 done(CSecretStore::ERead::Unavailable, {});
                                 break;
                             }
                         });
        job->start();
    }

    void Write(const QString &name,
               const QString &secret,
               QObject *context,
               CSecretStore::CWriteDone done) override
    {
        auto *job = MakeJob<QKeychain::WritePasswordJob>(name);
        job->setTextData(secret);
        Finish(job, context, std::move(done), false);
    }

    void Forget(const QString &name, QObject *context, CSecretStore::CWriteDone done) override
    {
        // Nothing kept under the name is as good as dropping it.
        Finish(MakeJob<QKeychain::DeletePasswordJob>(name), context, std::move(done), true);
    }

private:
    static void
    Finish(QKeychain::Job *job, QObject *context, CSecretStore::CWriteDone done, bool forget)
    {
        QObject::connect(job, &QKeychain::Job::finished, context,
                         [done = std::move(done), forget](QKeychain::Job *finished) {
                             const QKeychain::Error error = finished->error();
                             done(error == QKeychain::NoError ||
                                  (forget && error == QKeychain::EntryNotFound));
                         });
        job->start();
    }
};

std::shared_ptr<CSecretStore::CBackend> &Backend()
{
    static std::shared_ptr<CSecretStore::CBackend> backend = std::make_shared<CKeychainBackend>();
    return backend;
}

} // namespace

void CSecretStore::Read(const QString &name, QObject *context, CReadDone done)
{
    Backend()->Read(name, context, std::move(done));
}

void CSecretStore::Write(const QString &name,
                         const QString &secret,
                         QObject *context,
                         CWriteDone done)
{
    Backend()->Write(name, secret, context, std::move(done));
}

void CSecretStore::Forget(const QString &name, QObject *context, CWriteDone done)
{
    Backend()->Forget(name, context, std::move(done));
}

std::shared_ptr<CSecretStore::CBackend> CSecretStore::SetBackend(std::shared_ptr<CBackend> backend)
{
    std::shared_ptr<CBackend> previous = std::exchange(Backend(), std::move(backend));
    if (!Backend())
        Backend() = std::make_shared<CKeychainBackend>();
    return previous;
}
