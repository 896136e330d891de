#pragma once

// A room's passphrase on its way from a dialog or a file to the room key: held as UTF-8 in a
// buffer of its own that is wiped when it goes, and never copied. The places it comes from are
// wiped as it is taken (a QString shared with another copy, such as a line edit's, keeps that
// copy: the caller clears the field).

#include <QString>

#include <string>
#include <string_view>
#include <vector>

class CPassphrase
{
public:
    CPassphrase() = default;
    /// Takes text, which is wiped and left empty.
    explicit CPassphrase(QString &text);
    explicit CPassphrase(std::string &text);
    CPassphrase(CPassphrase &&other) noexcept = default;
    CPassphrase &operator=(CPassphrase &&other) noexcept;
    CPassphrase(const CPassphrase &) = delete;
    CPassphrase &operator=(const CPassphrase &) = delete;
    ~CPassphrase();

    /// Empty: the room has no passphrase.
    bool IsEmpty() const { return m_utf8.empty(); }
    std::string_view Utf8() const { return {m_utf8.data(), m_utf8.size()}; }
    /// The passphrase as text, for the secret store.
    QString Text() const;
    /// Wipes the passphrase and leaves it empty.
    void Wipe();

private:
    std::vector<char> m_utf8;
};
