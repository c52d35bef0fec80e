/*
 * Checks how a GUID becomes text and how that text ends up in the info page's address. Fixed GUIDs
 * pin the exact spelling, first through guidText and then through CreateGuidString with a source
 * that returns the same value. Sources that yield nothing must lead to empty text, and from there
 * to an address that ends in "guid=". Only the test of new GUIDs uses the real generator, so it
 * matches a pattern instead of exact text.
 */
#include "info_address.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace clapdeck {
namespace {

struct GuidCase {
    const char* name;
    Guid guid;
    const char* braced;
};

// The first three fields print as numbers, so 0x12345678 gives 12345678 whatever the machine's
// byte order. The eight bytes print in array order, two in the fourth group and six in the fifth:
// 0x00, 0x04 gives 0004.
const GuidCase guidCases[] = {
    {"all zero", {}, "{00000000-0000-0000-0000-000000000000}"},
    {"leading zeros in every group",
        {0x00000001, 0x0002, 0x0003, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}},
        "{00000001-0002-0003-0004-000000000005}"},
    {"upper case letters",
        {0xDEADBEEF, 0xabcd, 0xef01, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0a, 0xb0}},
        "{DEADBEEF-ABCD-EF01-AABB-CCDDEEFF0AB0}"},
    {"numbers by value, bytes in storage order",
        {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        "{12345678-9ABC-DEF0-0123-456789ABCDEF}"},
    {"all ones", {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
};

TEST(InfoAddress, GuidTextFromFixedValues)
{
    for (const GuidCase& c : guidCases) {
        SCOPED_TRACE(c.name);
        const QString braced = QString::fromLatin1(c.braced);
        EXPECT_EQ(guidText(c.guid, false), braced);
        // Skips the opening brace and takes 36 characters: 32 digits and 4 hyphens.
        EXPECT_EQ(guidText(c.guid, true), braced.mid(1, 36));
        // The same through the generator seam.
        const Guid g = c.guid;
        EXPECT_EQ(CreateGuidString(false, [g] { return std::optional<Guid>(g); }), braced);
        EXPECT_EQ(CreateGuidString(true, [g] { return std::optional<Guid>(g); }).size(), 36);
    }
}

TEST(InfoAddress, NoGuidGivesEmptyText)
{
    const GuidSource failing = [] { return std::optional<Guid>(); };
    EXPECT_EQ(CreateGuidString(true, failing), QString());
    EXPECT_EQ(CreateGuidString(false, failing), QString());
    // A source that holds no function must count as no GUID rather than be called.
    EXPECT_EQ(CreateGuidString(true, GuidSource()), QString());
}

TEST(InfoAddress, NewGuidsAreRandomVersion4InRegistryForm)
{
    // The third group starts with the version, 4. The fourth starts with 8, 9, A or B because its
    // top two bits are the variant, binary 10.
    const QRegularExpression stripped(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    const QString a = CreateGuidString(true);
    const QString b = CreateGuidString(true);
    EXPECT_TRUE(stripped.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(stripped.match(b).hasMatch()) << b.toStdString();
    EXPECT_NE(a, b);

    const QString braced = CreateGuidString(false);
    // Must stop the test here on a wrong size: front() and back() are not allowed on an empty
    // string.
    ASSERT_EQ(braced.size(), 38);
    EXPECT_EQ(braced.front(), u'{');
    EXPECT_EQ(braced.back(), u'}');
    EXPECT_TRUE(stripped.match(braced.mid(1, 36)).hasMatch()) << braced.toStdString();
}

TEST(InfoAddress, PageAddress)
{
    struct {
        const char* host;
        const char* guid;
        const char* address;
    } const cases[] = {
        {"info.clapdeck.invalid", "0123ABCD-0000-4000-8000-00000000000F",
            "http://info.clapdeck.invalid/clapdeck/showinfo.php?ver=20141107"
            "&guid=0123ABCD-0000-4000-8000-00000000000F"},
        {"example.org", "", "http://example.org/clapdeck/showinfo.php?ver=20141107&guid="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(infoPageAddress(QString::fromLatin1(c.host), QString::fromLatin1(c.guid)),
            QString::fromLatin1(c.address));
    }
    // The addresses in this file spell this number out, so a change of the constant means changing
    // them as well.
    EXPECT_EQ(InfoPageVersion, 20141107);
    EXPECT_EQ(infoServerHost(), QStringLiteral(CLAPDECK_INFO_HOST));
}

TEST(InfoAddress, BannerAddressCarriesTheGuidWithoutBraces)
{
    const Guid fixed{0x0123ABCD, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F}};
    // Takes the host from infoServerHost() so the expected text holds for whichever host the build
    // sets.
    const QString start = QStringLiteral("http://") + infoServerHost()
        + QStringLiteral("/clapdeck/showinfo.php?ver=20141107&guid=");
    struct {
        const char* name;
        GuidSource source;
        QString address;
    } const cases[] = {
        {"a new GUID", [fixed] { return std::optional<Guid>(fixed); },
            start + QStringLiteral("0123ABCD-0000-4000-8000-00000000000F")},
        {"none made", [] { return std::optional<Guid>(); }, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(infoBannerAddress(c.source), c.address);
    }
}

} // namespace
} // namespace clapdeck
