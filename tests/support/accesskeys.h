#pragma once

#include <QChar>
#include <QString>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace TestSupport {

// The access keys of text: the letter after each '&' that is not doubled.
inline QString AccessKeys(const QString &text)
{
    QString keys;
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] != QLatin1Char('&'))
            keys += text[i + 1].toUpper();
        ++i;
    }
    return keys;
}

// Within one popup no two entries share an access key, so that the key chooses its entry
// at once instead of stepping between them; the menus' given texts share one key twice
// (閉じる and クライアント新規接続 in ファイル, コンパイル and コピー in エクスプローラ), and no
// other entry may. Takes the entry text's keys into taken and answers the entry that
// already held one of them, or an empty text.
inline QString TakeAccessKeys(std::map<QChar, QString> &taken, const QString &text)
{
    static const std::vector<std::pair<QString, QString>> given = {
        {QStringLiteral("閉じる(&C)"), QStringLiteral("クライアント新規接続(&C)")},
        {QStringLiteral("コンパイル(&C)"), QStringLiteral("コピー(&C)\tCtrl+C")},
    };
    for (const QChar key : AccessKeys(text)) {
        const auto [at, fresh] = taken.emplace(key, text);
        if (!fresh &&
            std::find(given.begin(), given.end(), std::pair(at->second, text)) == given.end())
            return at->second;
    }
    return {};
}

} // namespace TestSupport
