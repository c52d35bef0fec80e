/*
 * Builds the info page's address from the host name compiled in and a GUID made of kernel random
 * bytes. infoBannerAddress has CreateGuidString call the given source, guidText turns the result
 * into text, and infoPageAddress puts that into the query. A source that yields nothing is no
 * error: its empty text passes through and the address ends in "guid=".
 */
#include "info_address.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#ifndef CLAPDECK_INFO_HOST
#error "CLAPDECK_INFO_HOST must name the info server's host"
#endif

namespace clapdeck {

std::optional<Guid> newRandomGuid()
{
    unsigned char bytes[sizeof(Guid)];
    ssize_t got;
    do {
        got = getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    // An interrupted call is repeated above; a short or failed read gives no GUID, so partly
    // filled bytes are never used.
    if (got != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;

    Guid guid;
    std::memcpy(&guid.Data1, bytes, 4);
    std::memcpy(&guid.Data2, bytes + 4, 2);
    std::memcpy(&guid.Data3, bytes + 6, 2);
    std::memcpy(guid.Data4.data(), bytes + 8, 8);
    // Version 4 (random) in the top nibble of Data3, RFC 4122 variant in the top bits of Data4[0].
    guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    // 0x3F keeps six random bits: 0xFF becomes 0xBF, 0x00 becomes 0x80.
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

QString guidText(const Guid& guid, bool stripBraces)
{
    const auto& b = guid.Data4;
    QString text = QString::asprintf("{%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}",
        unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), unsigned(b[0]),
        unsigned(b[1]), unsigned(b[2]), unsigned(b[3]), unsigned(b[4]), unsigned(b[5]),
        unsigned(b[6]), unsigned(b[7]));
    // Dropping both braces takes 38 characters to 36.
    if (stripBraces && !text.isEmpty() && text.front() == u'{')
        text = text.mid(1, text.size() - 2);
    return text;
}

QString CreateGuidString(bool StripBraces)
{
    return CreateGuidString(StripBraces, newRandomGuid);
}

QString CreateGuidString(bool StripBraces, const GuidSource& source)
{
    QString result;
    // Calling an empty std::function would throw, so an empty source counts as one that made no
    // GUID.
    const std::optional<Guid> guid = source ? source() : std::nullopt;
    if (!guid)
        return result;
    result = guidText(*guid, StripBraces);
    return result;
}

QString infoServerHost()
{
    return QStringLiteral(CLAPDECK_INFO_HOST);
}

QString infoPageAddress(const QString& host, const QString& guid)
{
    return QStringLiteral("http://") + host
        + QString::asprintf(
            "/clapdeck/showinfo.php?ver=%d&guid=%s", InfoPageVersion, guid.toUtf8().constData());
}

QString infoBannerAddress(const GuidSource& source)
{
    return infoPageAddress(infoServerHost(), CreateGuidString(true, source));
}

} // namespace clapdeck
