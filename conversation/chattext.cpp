#include "conversation/chattext.h"

#include "lines/chatlines.h"

#include <QChar>

#include <algorithm>

namespace ChatText {

namespace {

// Decoded text appended to a QString: every code point as QChar::fromUcs4 writes it, an
// unpaired surrogate included. A U+FEFF at the start of a message is a character of the
// message like any other (the server window and palaver-relay show it after the address
// column), so the client window keeps it too.
class CUtf16Text final : public ChatLines::CTextSink
{
public:
    explicit CUtf16Text(QString &text)
        : m_text(text)
    {
    }

    void Append(const char32_t *text, std::size_t count) override
    {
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

QString RefuseLine(const QString &address, CChat::CRefusal why)
{
    const std::wstring text = ChatLines::RefusalText(why);
    QString line = AddressColumn(address, text.size());
    line += QString::fromStdWString(text);
    return line;
}

QString ErrorLine(const boost::system::error_code &error)
{
    return LocalText(error.message());
}

QString ExceptionLine(const std::exception &e)
{
    if (const auto *failure = dynamic_cast<const CChat::CHandshakeFailure *>(&e))
        return HandshakeLine(*failure);
    return LocalText(e.what());
}

QString HandshakeLine(const CChat::CHandshakeFailure &failure)
{
    switch (failure.why()) {
    case CChat::CHandshakeFailure::Why::WrongPassphrase:
        return QStringLiteral("合言葉が違います。サーバーと同じ合言葉で接続し直してください。");
    case CChat::CHandshakeFailure::Why::NotTls:
        return QStringLiteral("サーバーは暗号化していません (合言葉のない部屋です)。合言葉を空欄に"
                              "して接続し直してください。");
    case CChat::CHandshakeFailure::Why::TimedOut:
        break;
    }
    return QStringLiteral("暗号化の手続きが時間内に終わりませんでした。");
}

QString EncryptedLine()
{
    return QStringLiteral("暗号化されています");
}

} // namespace ChatText
