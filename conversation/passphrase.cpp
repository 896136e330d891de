#include "conversation/passphrase.h"

#include <openssl/crypto.h>

#include <utility>

CPassphrase::CPassphrase(QString &text)
{
    QByteArray utf8 = text.toUtf8();
    m_utf8.assign(utf8.cbegin(), utf8.cend());
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    text.fill(QChar(0));
    text.clear();
}

CPassphrase::CPassphrase(std::string &text)
    : m_utf8(text.begin(), text.end())
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

CPassphrase &CPassphrase::operator=(CPassphrase &&other) noexcept
{
    if (this != &other) {
        Wipe();
        m_utf8 = std::exchange(other.m_utf8, {});
    }
    return *this;
}

CPassphrase::~CPassphrase()
{
    Wipe();
}

QString CPassphrase::Text() const
{
    return QString::fromUtf8(m_utf8.data(), qsizetype(m_utf8.size()));
}

void CPassphrase::Wipe()
{
    if (!m_utf8.empty())
        OPENSSL_cleanse(m_utf8.data(), m_utf8.size());
    m_utf8.clear();
}
