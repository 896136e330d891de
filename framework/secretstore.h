#pragma once

// Secrets kept by the desktop's secret service (through QtKeychain), by name, never in the
// settings file: where no secret service runs, nothing is kept anywhere. Every job is
// asynchronous and answers later on the user-interface thread, through a callback that runs
// only while its context object lives. User-interface thread only.

#include <QString>

#include <functional>
#include <memory>

class QObject;

class CSecretStore
{
public:
    enum class ERead {
        Found,       // the secret is there
        NotFound,    // the service runs and holds nothing under the name
        Unavailable, // no service answered, or it refused
    };
    using CReadDone = std::function<void(ERead result, const QString &secret)>;
    /// stored: the service holds the secret now (or, after Forget, holds none).
    using CWriteDone = std::function<void(bool stored)>;

    /// Where the jobs go: the desktop's service by default, a double in tests.
    class CBackend
    {
    public:
        virtual ~CBackend() = default;
        virtual void Read(const QString &name, QObject *context, CReadDone done) = 0;
        virtual void
        Write(const QString &name, const QString &secret, QObject *context, CWriteDone done) = 0;
        virtual void Forget(const QString &name, QObject *context, CWriteDone done) = 0;
    };

    /// The secret under name, to done.
    static void Read(const QString &name, QObject *context, CReadDone done);
    /// Keeps secret under name, in place of what was there.
    static void
    Write(const QString &name, const QString &secret, QObject *context, CWriteDone done);
    /// Drops what is kept under name.
    static void Forget(const QString &name, QObject *context, CWriteDone done);

    /// Puts backend in place of the desktop's service (null: the service again); the previous
    /// one is returned. Its jobs still running answer all the same.
    static std::shared_ptr<CBackend> SetBackend(std::shared_ptr<CBackend> backend);
};
