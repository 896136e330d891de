#include "docs/chattext.h"

#include "docs/chatlines.h"

#include <QChar>

#include <algorithm>

namespace ChatText {

namespace {

// Decoded text appended to a QString as QString::fromUcs4 writes it: a U+FEFF that would start
// the string is a byte order mark and left out; every other code point becomes what
// QChar::fromUcs4 makes of it, an unpaired surrogate included.
class CUtf16Text final : public ChatLines::CTextSink
{
public:
    explicit CUtf16Text(QString &text)
        : m_text(text)
        , m_start(text.isEmpty())
    {
    }

    void Append(const char32_t *text, std::size_t count) override
    {
        if (m_start && count > 0) {
            m_start = false;
            if (text[0] == 0xFEFF) {
                ++text;
                --count;
            }
        }
        const char32_t *const end = text + count;
        const qsizetype pairs = std::count_if(text, end, QChar::requiresSurrogates);
        const qsizetype at = m_text.size();
        m_text.resize(at + qsizetype(count) + pairs);
        QChar *out = m_text.data() + at;
        for (; text != end; ++text) {
            if (QChar::requiresSurrogates(*text)) {
                *out++ = QChar(QChar::highSurrogate(*text));
                *out++ = QChar(QChar::lowSurrogate(*text));
            } else {
                *out++ = QChar(char16_t(*text));
            }
        }
    }

private:
    QString &m_text;
    bool m_start;
};

// The address column, padded to its width, and the '>' after it.
QString AddressColumn(const QString &address, std::size_t more)
{
    QString line;
    const qsizetype width = std::max(address.size(), qsizetype(ChatLines::kAddressWidth));
    line.reserve(width + 1 + qsizetype(more));
    line += address;
    line.resize(width, QLatin1Char(' '));
    line += QLatin1Char('>');
    return line;
}

} // namespace

QString PayloadText(const std::vector<char> &payload)
{
    const std::string_view message = ChatLines::MessageBytes(payload);
    QString text;
    text.reserve(qsizetype(message.size()));
    CUtf16Text out(text);
    ChatLines::DecodeMessage(message, out);
    return text;
}

QString LocalText(std::string_view narrow)
{
    QString text;
    text.reserve(qsizetype(narrow.size()));
    CUtf16Text out(text);
    ChatLines::DecodeLocal(narrow, out);
    return text;
}

QString AddressText(const boost::asio::ip::tcp::socket &socket)
{
    try {
        return LocalText(ChatLines::PeerAddress(socket));
    } catch (const std::exception &) {
        return QString();
    }
}

QString ReceiveLine(const QString &address, const std::vector<char> &payload)
{
    const std::string_view message = ChatLines::MessageBytes(payload);
    QString line = AddressColumn(address, message.size());
    CUtf16Text out(line);
    ChatLines::DecodeMessage(message, out);
    return line;
}

QString AcceptLine(const QString &address)
{
    QString line = AddressColumn(address, 6);
    line += QLatin1String("Accept");
    return line;
}

QString ErrorLine(const boost::system::error_code &error)
{
    return LocalText(error.message());
}

QString ExceptionLine(const std::exception &e)
{
    return LocalText(e.what());
}

} // namespace ChatText
