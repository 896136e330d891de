#pragma once

// A secret store of the test's own in place of the desktop's: it keeps secrets in memory and
// answers on the next turn of the event loop, or after a pause, or never.

#include "framework/secretstore.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>

namespace PalaverTest {

class CFakeSecrets final : public CSecretStore::CBackend
{
public:
    void Read(const QString &name, QObject *context, CSecretStore::CReadDone done) override
    {
        ++m_reads;
        if (!m_answerAfterMs)
            return;
        QTimer::singleShot(*m_answerAfterMs, context, [this, name, done] {
            const auto kept = m_kept.find(name);
            if (kept == m_kept.end())
                done(CSecretStore::ERead::NotFound, {});
            else
                done(CSecretStore::ERead::Found, kept->second);
        });
    }

    void Write(const QString &name,
               const QString &secret,
               QObject *context,
               CSecretStore::CWriteDone done) override
    {
        m_kept[name] = secret;
        QTimer::singleShot(0, context, [done] { done(true); });
    }

    void Forget(const QString &name, QObject *context, CSecretStore::CWriteDone done) override
    {
        m_kept.erase(name);
        QTimer::singleShot(0, context, [done] { done(true); });
    }

    std::map<QString, QString> m_kept;
    /// None: reads are never answered.
    std::optional<int> m_answerAfterMs = 0;
    int m_reads = 0;
};

/// The fake in place of the store while it lives.
class CFakeSecretsInPlace
{
public:
    CFakeSecretsInPlace()
        : m_previous(CSecretStore::SetBackend(m_fake))
    {
    }
    ~CFakeSecretsInPlace() { CSecretStore::SetBackend(m_previous); }
    CFakeSecretsInPlace(const CFakeSecretsInPlace &) = delete;
    CFakeSecretsInPlace &operator=(const CFakeSecretsInPlace &) = delete;

    CFakeSecrets &operator*() const { return *m_fake; }
    CFakeSecrets *operator->() const { return m_fake.get(); }

private:
    std::shared_ptr<CFakeSecrets> m_fake = std::make_shared<CFakeSecrets>();
    std::shared_ptr<CSecretStore::CBackend> m_previous;
};

} // namespace PalaverTest
