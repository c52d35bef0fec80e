#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace clapdeck {

// Release number sent to the info server with every page request.
constexpr int InfoPageVersion = 20141107;

// A 128-bit GUID in the platform's layout: a 32-bit number, two 16-bit numbers and eight single
// bytes, written in that order.
struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};
};
static_assert(sizeof(Guid) == 16);

// Makes a GUID or reports that none could be made.
using GuidSource = std::function<std::optional<Guid>()>;

// A new random (version 4) GUID from the kernel's cryptographic random source; nothing when the
// source cannot deliver.
std::optional<Guid> newRandomGuid();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": upper-case hexadecimal, every group zero-filled,
// 38 characters; the 36 between the braces when stripBraces is true.
QString guidText(const Guid& guid, bool stripBraces);

// The text of a new GUID from newRandomGuid(), or from source; empty text when no GUID could be
// made. Raises nothing.
QString CreateGuidString(bool StripBraces);
QString CreateGuidString(bool StripBraces, const GuidSource& source);

// The info server's host name this build was configured with.
QString infoServerHost();

// "http://<host>/clapdeck/showinfo.php?ver=<InfoPageVersion>&guid=<guid>".
QString infoPageAddress(const QString& host, const QString& guid);

// The info page a board asks for as it starts: the configured info server's, with the text of
// a new GUID from source, without braces (empty when source makes none).
QString infoBannerAddress(const GuidSource& source);

} // namespace clapdeck
