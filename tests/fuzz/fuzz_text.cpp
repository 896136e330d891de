// libFuzzer target for the text conversions of the chat lines, in UTF-8 and in a
// Shift-JIS locale (byte 0 picks it; tools/fuzz makes the locale with localedef).
// A payload decodes to text without zero characters and no longer than its bytes
// before the first zero; the text encodes to bytes that decode back to the same
// text, with only unrepresentable characters turned into '?'; arbitrary wide text,
// invalid code points included, encodes without failing.

#include "lines/chatlines.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <string>
#include <vector>

namespace {

locale_t g_locales[2] = {nullptr, nullptr};

[[noreturn]] void Fault(const char *what)
{
    std::fprintf(stderr, "text fuzz: %s\n", what);
    std::abort();
}

bool Representable(wchar_t ch)
{
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, ch, &state) != static_cast<std::size_t>(-1);
}

void CheckPayload(const std::uint8_t *data, std::size_t size)
{
    const std::vector<char> payload(data, data + size);
    const std::wstring text = ChatLines::PayloadText(payload);
    const std::size_t before =
        std::size_t(std::find(payload.begin(), payload.end(), '\0') - payload.begin());
    if (text.size() > before)
        Fault("more characters than bytes");
    if (text.find(L'\0') != std::wstring::npos)
        Fault("a zero character in the text");

    // One trip through the narrow encoding keeps every representable character.
    const std::string narrow = ChatLines::NarrowText(text);
    const std::wstring back = ChatLines::WideText(narrow);
    std::wstring expected = text;
    for (wchar_t &ch : expected)
        if (!Representable(ch))
            ch = L'?';
    if (back != expected)
        Fault("text changed on its way through the narrow encoding");
    if (ChatLines::NarrowText(back) != narrow)
        Fault("encoding is not stable");
}

void CheckWide(const std::uint8_t *data, std::size_t size)
{
    std::wstring wide;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, data + i, 4);
        wide.push_back(static_cast<wchar_t>(value));
    }
    const std::string narrow = ChatLines::NarrowText(wide);
    const std::wstring back = ChatLines::WideText(narrow);
    if (back.size() > narrow.size())
        Fault("more characters than bytes");
    (void)ChatLines::ReceiveLine(back, wide);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_locales[0] = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    g_locales[1] = newlocale(LC_ALL_MASK, "ja_JP.SJIS", nullptr);
    if (!g_locales[0])
        Fault("no C.UTF-8 locale");
    if (!g_locales[1])
        std::fprintf(stderr, "text fuzz: no ja_JP.SJIS locale (LOCPATH?): UTF-8 only\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    locale_t locale = g_locales[data[0] & 1];
    if (!locale)
        locale = g_locales[0];
    uselocale(locale);
    CheckPayload(data + 1, size - 1);
    CheckWide(data + 1, size - 1);
    uselocale(LC_GLOBAL_LOCALE);
    return 0;
}
