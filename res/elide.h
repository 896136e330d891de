#pragma once

// Values quoted in messages: a setting, a path or anything else that came from outside is
// quoted whole only while it is short. Laying out a message box or a line costs time in
// proportion to its text, so a megabyte of value would hold the window for seconds.
// Header-only, so that the parts built on QtCore alone quote the same way.

#include <QString>

/// Most characters (code points) of a value that a message quotes.
inline constexpr qsizetype kMaxQuotedCharacters = 100;

namespace ElideDetail {

// The index after the text's first count code points.
inline qsizetype EndOfFirst(const QString &text, qsizetype count)
{
    qsizetype at = 0;
    while (count-- > 0 && at < text.size()) {
        if (text.at(at).isHighSurrogate() && at + 1 < text.size() &&
            text.at(at + 1).isLowSurrogate())
            ++at;
        ++at;
    }
    return at;
}

// The index where the text's last count code points start; 0 when it has no more.
inline qsizetype StartOfLast(const QString &text, qsizetype count)
{
    qsizetype at = text.size();
    while (count-- > 0 && at > 0) {
        --at;
        if (at > 0 && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate())
            --at;
    }
    return at;
}

} // namespace ElideDetail

/// Any thread. value as it is while it has at most kMaxQuotedCharacters code points;
/// otherwise its beginning and its end with "…" between them, kMaxQuotedCharacters code
/// points in all. Cuts fall between code points, never inside a surrogate pair; combining
/// marks count on their own, so that one base character with a million marks is cut too.
inline QString ElideForMessage(const QString &value)
{
    using ElideDetail::EndOfFirst;
    using ElideDetail::StartOfLast;
    // A pair counts once: up to twice the bound in code units may still be short enough.
    if (value.size() <= kMaxQuotedCharacters ||
        (value.size() <= 2 * kMaxQuotedCharacters &&
         EndOfFirst(value, kMaxQuotedCharacters) == value.size()))
        return value;
    // The beginning tells which value it is, the end often the most (a file's name).
    constexpr qsizetype kTail = kMaxQuotedCharacters * 2 / 5;
    constexpr qsizetype kHead = kMaxQuotedCharacters - kTail - 1;
    return value.left(EndOfFirst(value, kHead)) + QChar(0x2026) +
           value.mid(StartOfLast(value, kTail));
}
