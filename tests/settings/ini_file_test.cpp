/*
 * Checks how text becomes a 32-bit integer, and how IniFile reads values from a settings file and
 * edits that file. The table tests put exact bytes on disk, call IniFile and compare the value
 * returned or the bytes left behind. The later tests set up links, permission bits or a size limit
 * first, because these decide whether a save replaces the file, writes it in place or throws
 * IniFileError. Where root's powers would hide the effect, the save runs in a forked child that
 * reports through its exit status, since an expectation recorded in the child would be lost to the
 * parent.
 */
#include "files.h"
#include "ini_file.h"
#include "integer_text.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clapdeck {
namespace {

// ---------------------------------------------------------------------------------------------
// Integer text

TEST(TextToInt, FollowsTheIntegerTextRules)
{
    struct Row {
        const char* text;
        std::optional<std::int32_t> expected; // nullopt: not a number
    };
    // Decimal and hex have different ranges. Decimal must fit a signed 32-bit integer, so
    // 2147483648 is refused, while hex may fill all 32 bits and wraps: $80000000 is INT32_MIN and
    // $FFFFFFFF is -1, which a minus sign turns into 1. The limit is on the value and not on the
    // digit count: $000000001 has nine digits and passes, $100000000 has nine and fails. Leading
    // spaces are skipped, but a leading tab or a trailing space makes the text no number.
    const Row rows[] = {
        {"123", 123}, {"  123", 123}, {"+123", 123}, {"0123", 123}, {"-123", -123}, {"-0", 0},
        {"0", 0}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"$1F", 31}, {"$1f", 31},
        {"x1F", 31}, {"X1F", 31}, {"0x1F", 31}, {"0X1F", 31}, {"-$10", -16}, {"-x10", -16},
        {"+0x10", 16}, {"$7FFFFFFF", 2147483647}, {"$80000000", INT32_MIN}, {"$FFFFFFFF", -1},
        {"-$FFFFFFFF", 1}, {"$000000001", 1}, {"\t123", std::nullopt}, {"123 ", std::nullopt},
        {"- 1", std::nullopt}, {"+-1", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"4294967295", std::nullopt},
        {"99999999999", std::nullopt}, {"$100000000", std::nullopt}, {"$", std::nullopt},
        {"x", std::nullopt}, {"0x", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
        {"$ 1", std::nullopt}, {"$-1", std::nullopt}, {"0x-1", std::nullopt},
        {"0$12", std::nullopt}, {"$1G", std::nullopt}, {"12abc", std::nullopt},
        {"1e3", std::nullopt}, {"1,000", std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt}, // full-width "12"
    };
    for (const Row& row : rows) {
        // 777 is in no row's expected value, so finding it afterwards shows that a refused text
        // leaves the output argument untouched.
        std::int32_t value = 777;
        const bool ok = textToInt(row.text, value);
        EXPECT_EQ(ok, row.expected.has_value()) << '"' << row.text << '"';
        EXPECT_EQ(value, row.expected.value_or(777)) << '"' << row.text << '"';
    }
    // The explicit length of 2 keeps the NUL in the view; built from the pointer alone it would
    // end before the NUL and read as a plain 1.
    std::int32_t value = 0;
    EXPECT_FALSE(textToInt(std::string_view("1\0", 2), value)) << "an embedded NUL is not a digit";
}

// ---------------------------------------------------------------------------------------------
// Reading

// A fresh folder per test.
class IniFileTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string path(const std::string& name) const { return m_tmp.file(name); }

    test::TempDir m_tmp;
    // Initialised from m_tmp, so it has to stay declared after it: members are built in
    // declaration order.
    const std::string m_dir = m_tmp.path().string();
};

TEST_F(IniFileTest, ReadStringFollowsThePrivateProfileRules)
{
    // Section and key have defaults, so a row names them only when the lookup itself is the point,
    // such as asking for " S " or ";K".
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
        std::string section = "S";
        std::string key = "K";
    };
    // One character over the limit of 2047, so the row that uses it expects exactly one v to be
    // dropped.
    const std::string longValue(2048, 'v');
    // "dflt" as the expected text means the entry was not found, which differs from an entry found
    // empty: K= gives "". The last row shows that the cut counts characters and not bytes: 2046
    // v's and the first three-byte character make 2047 characters in 2049 bytes, and the second
    // such character is dropped whole.
    const Row rows[] = {
        {"blanks around the value", "[S]\nK = v \n", "v"},
        {"tabs around the value", "[S]\nK=\t v\t\n", "v"},
        {"vertical tabs around the value", "[S]\nK=\v v \v\n", "v"},
        {"quotes keep inner blanks", "[S]\nK=  \"  v  \"  \n", "  v  "},
        {"single quotes", "[S]\nK='v'\n", "v"},
        {"mismatched quotes stay", "[S]\nK=\"v'\n", "\"v'"},
        {"only the outer pair goes", "[S]\nK=\"\"v\"\"\n", "\"v\""},
        {"a lone quote stays", "[S]\nK=\"\n", "\""},
        {"empty value is not the default", "[S]\nK=\n", ""},
        {"first key wins", "[S]\nK=a\nK=b\n", "a"},
        {"only the first section is searched", "[S]\nX=1\n[T]\nK=t\n[S]\nK=v\n", "dflt"},
        {"comment line", "[S]\n;K=v\n", "dflt"},
        {"comment line asked with its ;", "[S]\n;K=v\n", "dflt", "S", ";K"},
        {"indented comment line", "[S]\n  ;K=v\n", "dflt"},
        {"no inline comments", "[S]\nK=v ;c\n", "v ;c"},
        {"; inside a value", "[S]\nK=;v\n", ";v"},
        {"# has no meaning", "[S]\n#K=v\n", "v", "S", "#K"},
        {"key before any section", "K=v\n[S]\n", "dflt"},
        {"blanks inside the brackets", "[ S ]\nK=v\n", "v"},
        {"spaces around the section argument", "[ S ]\nK=v\n", "v", " S "},
        {"tab in the section argument", "[ S ]\nK=v\n", "dflt", "\tS"},
        {"text after ] defines no key", "[S]K=v\n", "dflt"},
        {"missing ]", "[S\nK=v\n", "v"},
        {"empty section name", "[]\nK=v\n", "v", ""},
        {"case of names", "[s]\nk=V\n", "V"},
        {"blanks around the key in the file", "[S]\n \t K \t= v\n", "v"},
        {"line without =", "[S]\nK\n", "dflt"},
        {"missing section", "[T]\nK=v\n", "dflt"},
        {"missing key", "[S]\nX=v\n", "dflt"},
        {"CRLF", "[S]\r\nK=v\r\n", "v"},
        {"bare CR", "[X]\rY=1\r[S]\rK=v\rZ=2\r", "v"},
        {"no final line break", "[S]\nK=v", "v"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\nK=v\n", "v"},
        {"UTF-8 value", "[S]\nK=\xE6\xAC\xA2\xE4\xB9\x90\n", "\xE6\xAC\xA2\xE4\xB9\x90"},
        {"value cut to 2047 characters", "[S]\nK=" + longValue + "\n", longValue.substr(1)},
        {"cut counts characters", "[S]\nK=" + std::string(2046, 'v') + "\xE6\xAC\xA2\xE4\xB9\x90\n",
            std::string(2046, 'v') + "\xE6\xAC\xA2"},
    };
    const std::string file = path("test.ini");
    for (const Row& row : rows) {
        // The file is rewritten before a new IniFile is made for the row, so no text of an earlier
        // row can show up in a later one.
        test::writeBytes(file, row.text);
        EXPECT_EQ(IniFile(file).readString(row.section, row.key, "dflt"), row.expected) << row.name;
    }
}

TEST_F(IniFileTest, ReadStringGivesTheDefaultWhenTheFileCannotBeRead)
{
    // Three ways to have nothing to read: no file, no folder to hold it, and a folder where the
    // file should be. Each gives the default instead of an error.
    EXPECT_EQ(IniFile(path("missing.ini")).readString("S", "K", "dflt"), "dflt");
    EXPECT_EQ(IniFile(path("missing/x.ini")).readString("S", "K", "dflt"), "dflt");
    ASSERT_EQ(::mkdir(path("dir.ini").c_str(), 0755), 0);
    EXPECT_EQ(IniFile(path("dir.ini")).readString("S", "K", "dflt"), "dflt");
    // The default loses trailing spaces only, and is cut like a value.
    EXPECT_EQ(IniFile(path("missing.ini")).readString("S", "K", " \td  "), " \td");
    // 3000 characters are cut to 2047, the same limit that values read from a file have.
    EXPECT_EQ(IniFile(path("missing.ini")).readString("S", "K", std::string(3000, 'd')),
        std::string(2047, 'd'));
}

TEST_F(IniFileTest, ReadIntegerRewritesHexPrefixAndFallsBack)
{
    struct Row {
        const char* line;
        int expected;
    };
    // The value goes through readString's trimming first and the integer rules second. In K=\t12\t
    // the tabs are trimmed away and 12 is left, but quotes shield a tab from the trimming, so
    // "\t12" reaches the integer rules with its tab and falls back. A quoted leading space is
    // still accepted, a quoted trailing one is not. The fallback -7 is no other row's result, so
    // it can't be mistaken for a parsed number.
    const Row rows[] = {{"K=\t12\t", 12}, {"K=\" 12\"", 12}, {"K=\"12 \"", -7}, {"K=\"\t12\"", -7},
        {"K=", -7}, {"K=0x1F", 31}, {"K=0X1f", 31}, {"K=0x", -7}, {"K=0x-1", -7}, {"K='$FF'", 255},
        {"K=-0x10", -16}, {"K=abc", -7}, {"K=2147483648", -7}};
    const std::string file = path("test.ini");
    for (const Row& row : rows) {
        test::writeBytes(file, std::string("[S]\n") + row.line + "\n");
        EXPECT_EQ(IniFile(file).readInteger("S", "K", -7), row.expected) << row.line;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct Write {
    // One writeString call. A row's calls are made in order on the same IniFile, so each must
    // build on what the one before it left in the file.
    std::string section;
    std::string key;
    std::string value;
};

TEST_F(IniFileTest, WriteEditsTheTextInPlace)
{
    struct Row {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        std::vector<Write> writes;
        std::string after;
    };
    const std::vector<Write> volume50 = {{"App", "Volume", "50"}};
    // Line endings follow the file: an added line break is CRLF where the text uses CRLF, and LF
    // where there is no line ending to copy, as in "[App]" alone. In the last row z goes after a=,
    // the last key line, and ;x goes after z. The line ;x= then counts as a comment, so z is still
    // the last key line and y lands between z and ;x. Writing a and b afterwards only empties
    // their values where they stand. The row with a NUL gives its length, 22, because a plain
    // literal would end at the NUL.
    const Row rows[] = {
        {"missing file is created", std::nullopt, volume50, "[App]\nVolume=50\n"},
        {"empty file", "", volume50, "[App]\nVolume=50\n"},
        {"value replaced", "[App]\nVolume=35\n", volume50, "[App]\nVolume=50\n"},
        {"spelling and CRLF kept", "[aPP]\r\nVOLUME=35\r\n", volume50, "[aPP]\r\nVOLUME=50\r\n"},
        {"blanks around the key and after = kept", "[ App ]\n \tVolume = 35  \n", volume50,
            "[ App ]\n \tVolume = 50\n"},
        {"replaced last line gets a line break", "[App]\r\nVolume=35", volume50,
            "[App]\r\nVolume=50\r\n"},
        {"only the first key is replaced", "[App]\nVolume=1\nVolume=2\n", volume50,
            "[App]\nVolume=50\nVolume=2\n"},
        {"mixed line endings kept", "[App]\r\nVolume=35\nX=1\r\n", volume50,
            "[App]\r\nVolume=50\nX=1\r\n"},
        {"bare CR", "[App]\rVolume=35\r", volume50, "[App]\rVolume=50\r"},
        {"new key after the last key line, comments and blank lines stay",
            "; top\n\n[App]\n; note\nOther=1\n; after\n\n[Next]\nVolume=7\n", volume50,
            "; top\n\n[App]\n; note\nOther=1\nVolume=50\n; after\n\n[Next]\nVolume=7\n"},
        {"new key in a section without keys", "[App]\n;Volume=35\n\n[Next]\n", volume50,
            "[App]\nVolume=50\n;Volume=35\n\n[Next]\n"},
        {"new key after a last line without line break", "[App]\r\nOther=1", volume50,
            "[App]\r\nOther=1\r\nVolume=50\r\n"},
        {"new key under a last header without line break", "[App]", volume50, "[App]\nVolume=50\n"},
        {"new key goes into the first of two sections", "[App]\nA=1\n[App]\nVolume=35\n", volume50,
            "[App]\nA=1\nVolume=50\n[App]\nVolume=35\n"},
        {"keys before the first section are not the section's", "Volume=1\n[App]\n", volume50,
            "Volume=1\n[App]\nVolume=50\n"},
        {"new section at the end", "; c\r\n[Other]\r\nK=v\r\n", volume50,
            "; c\r\n[Other]\r\nK=v\r\n[App]\r\nVolume=50\r\n"},
        {"new section after a last line without line break", "[Other]\nK=v", volume50,
            "[Other]\nK=v\n[App]\nVolume=50\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[App]\r\nVolume=35\r\n", volume50,
            "\xEF\xBB\xBF[App]\r\nVolume=50\r\n"},
        {"byte-order mark only", "\xEF\xBB\xBF", volume50, "\xEF\xBB\xBF[App]\nVolume=50\n"},
        {"other bytes survive", std::string("\0junk\n[App]\nVolume=35\n", 22), volume50,
            std::string("\0junk\n[App]\nVolume=50\n", 22)},
        {"value written as given, names lose spaces", "", {{" S ", " K ", " v "}}, "[S]\nK= v \n"},
        {"new keys in call order",
            ";comment0\r\n[S]\r\n;comment1\r\nb=value\r\n;comment2\r\na=value\r\n",
            {{"S", "z", ""}, {"S", ";x", ""}, {"S", "y", ""}, {"S", "a", ""}, {"S", "b", ""}},
            ";comment0\r\n[S]\r\n;comment1\r\nb=\r\n;comment2\r\na=\r\nz=\r\ny=\r\n;x=\r\n"},
    };
    const std::string file = path("Config.ini");
    for (const Row& row : rows) {
        // Removing the file first lets a row without a before text really start with no file; for
        // a file that does not exist the call does nothing.
        std::filesystem::remove(file);
        if (row.before)
            test::writeBytes(file, *row.before);
        IniFile ini(file);
        for (const Write& w : row.writes)
            ini.writeString(w.section, w.key, w.value);
        EXPECT_EQ(test::readBytes(file), row.after) << row.name;
    }
}

TEST_F(IniFileTest, WrittenValueReadsBack)
{
    const std::string file = path("Config.ini");
    IniFile ini(file);
    // Written as a subtraction because 2147483648 does not fit an int, so the smallest value has
    // no direct int literal.
    ini.writeInteger("App", "Volume", -2147483647 - 1);
    EXPECT_EQ(ini.readInteger("App", "Volume", 0), INT32_MIN);
    // Values are written as given but lose one outer pair of quotes when read, so this text does
    // not come back as it went in.
    ini.writeString("App", "Name", "\"quoted\"");
    EXPECT_EQ(ini.readString("App", "Name", ""), "quoted");
}

TEST_F(IniFileTest, WriteGoesThroughSymlinks)
{
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    test::writeBytes(path("real/target.ini"), "[App]\nVolume=35\n");
    // A relative target is resolved from the folder that holds the link, so this names
    // real/target.ini inside the test folder whatever the working directory is.
    ASSERT_EQ(::symlink("real/target.ini", path("Config.ini").c_str()), 0);
    ASSERT_EQ(::symlink("Config.ini", path("Chain.ini").c_str()), 0); // a link to the link
    // The target does not exist yet: the save has to create real/new.ini and not put a regular
    // file in place of the link.
    ASSERT_EQ(::symlink("real/new.ini", path("Dangling.ini").c_str()), 0);

    IniFile(path("Chain.ini")).writeInteger("App", "Volume", 60);
    IniFile(path("Dangling.ini")).writeInteger("App", "Volume", 70);

    // lstat describes the link itself. stat would follow it and could not tell a link that was
    // kept from one replaced by a regular file.
    struct stat info { };
    ASSERT_EQ(::lstat(path("Config.ini").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::lstat(path("Chain.ini").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::lstat(path("Dangling.ini").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(test::readBytes(path("real/target.ini")), "[App]\nVolume=60\n");
    EXPECT_EQ(test::readBytes(path("real/new.ini")), "[App]\nVolume=70\n");
    // Exactly target.ini and new.ini may be in the folder; a third entry would be a leftover of
    // the save.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("real")), {}), 2)
        << "no temporary file left behind";
}

// A link is followed only when it belongs to the user running the board or to root (the
// kernel's protected_symlinks rule): one another user planted, anywhere on the way, leads the
// write nowhere, and the save fails.
TEST_F(IniFileTest, WriteFollowsOnlyLinksOfThisUserOrRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user takes root";
    // Just a number different from root's; lchown takes numeric ids, so no such account has to
    // exist.
    constexpr uid_t kOther = 4321;
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    const std::string original = "[App]\nVolume=35\n";
    test::writeBytes(path("real/target.ini"), original);
    struct Link {
        const char* name;
        const char* target;
        uid_t owner;
    };
    // Planted.ini leads to a file that exists and PlantedNew.ini to one that does not, so both
    // replacing and creating are covered. Through.ini belongs to the right user but leads to
    // Planted.ini, so checking the owner of the first link alone would let it pass.
    const Link links[] = {{"Mine.ini", "real/target.ini", ::geteuid()},
        {"Planted.ini", "real/target.ini", kOther}, {"PlantedNew.ini", "real/created.ini", kOther},
        {"Through.ini", "Planted.ini", ::geteuid()}};
    for (const Link& link : links) {
        ASSERT_EQ(::symlink(link.target, path(link.name).c_str()), 0);
        // lchown changes the owner of the link; chown would follow it and change the target
        // instead.
        ASSERT_EQ(::lchown(path(link.name).c_str(), link.owner, link.owner), 0);
    }

    for (const char* refused : {"Planted.ini", "PlantedNew.ini", "Through.ini"}) {
        EXPECT_THROW(IniFile(path(refused)).writeInteger("App", "Volume", 60), IniFileError)
            << refused;
        // Checked after each refusal, since a save that throws could still have changed the target
        // before it failed.
        EXPECT_EQ(test::readBytes(path("real/target.ini")), original) << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(path("real/created.ini")));
    // The counterpart to the refusals: the same target is written through a link with the right
    // owner, so the failures above come from ownership and not from the target or its folder.
    IniFile(path("Mine.ini")).writeInteger("App", "Volume", 70);
    EXPECT_EQ(test::readBytes(path("real/target.ini")), "[App]\nVolume=70\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("real")), {}), 1)
        << "no temporary file left behind";
}

TEST_F(IniFileTest, WriteKeepsPermissionBits)
{
    const std::string file = path("Config.ini");
    test::writeBytes(file, "[App]\nVolume=35\n");
    // 0604 is an unusual mode, unlikely to come from a default, so finding it after the save shows
    // that the old file's bits were carried over.
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    IniFile(file).writeInteger("App", "Volume", 50);
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);

    // A new file gets the usual mode for a new file: 0666 less the umask.
    const mode_t mask = ::umask(027);
    // The umask belongs to the whole process, so it is changed only around this save and put back
    // at once for the tests that follow.
    IniFile(path("New.ini")).writeInteger("App", "Volume", 50);
    ::umask(mask);
    ASSERT_EQ(::stat(path("New.ini").c_str(), &info), 0);
    // 0666 without the bits of 027 is 0640: the group loses write and others lose everything.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, WriteFailureNamesTheFileAsGiven)
{
    ASSERT_EQ(::mkdir(path("Config.ini").c_str(), 0755), 0);
    test::writeBytes(path("plain"), "x");
    // A file without write permission bits was pinned by its owner: it is not replaced, also
    // not by root, who could.
    test::writeBytes(path("Pinned.ini"), "[App]\nVolume=35\n");
    ASSERT_EQ(::chmod(path("Pinned.ini").c_str(), 0444), 0);
    ASSERT_EQ(::mkfifo(path("Fifo.ini").c_str(), 0644), 0);
    const std::string cases[] = {
        path("Config.ini"), // the settings file is a folder
        path("plain/Config.ini"), // its folder is a regular file
        path("missing/Config.ini"), // folders are never created
        path("./Config.ini"), // spelled differently: the message keeps the spelling
        path("Pinned.ini"),
        path("Fifo.ini"), // not a regular file: never opened for a blocking read
    };
    for (const std::string& name : cases) {
        // Built outside the try block, so the error caught below can only come from the write.
        IniFile ini(name);
        try {
            ini.writeInteger("App", "Volume", 50);
            // ADD_FAILURE records the failure without leaving the test, so the remaining names are
            // still tried.
            ADD_FAILURE() << "no error for " << name;
        } catch (const IniFileError& error) {
            EXPECT_STREQ(error.what(), ("Unable to write to " + name).c_str());
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(path("Config.ini")));
    EXPECT_EQ(test::readBytes(path("plain")), "x");
    EXPECT_EQ(test::readBytes(path("Pinned.ini")), "[App]\nVolume=35\n");
    // The four entries are Config.ini, plain, Pinned.ini and Fifo.ini. The count also shows that
    // the folder "missing" was not created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 4)
        << "no temporary file left behind";

    // Reading them gives the default at once.
    EXPECT_EQ(IniFile(path("Fifo.ini")).readInteger("App", "Volume", 100), 100);
    // The missing write bits stop a save only; the stored 35 is still read.
    EXPECT_EQ(IniFile(path("Pinned.ini")).readInteger("App", "Volume", 100), 35);
}

// Runs body as an unprivileged user when we are root (root ignores permission bits), in a child
// process; returns the child's exit status.
template <typename Body> int runUnprivileged(Body body)
{
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
    // would tear down the fixture, with its temporary folder, while the parent still uses it. The
    // groups are dropped before the user id, because after setuid the process no longer has the
    // right to change them. 99 is kept for a failed drop, so a body must not return it.
    if (pid == 0) {
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 98 stands for a child that did not exit by itself, such as one killed by a signal, so bodies
    // must not return this number either.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(IniFileTest, ReadOnlyFolderWritesAWritableFileInPlace)
{
    const std::string file = path("Config.ini");
    const std::string locked = path("Locked.ini");
    test::writeBytes(file, "; keep\n[App]\nVolume=35\n");
    test::writeBytes(locked, "[App]\nVolume=35\n");
    // Under root the child runs as another user, so it needs the write bit for others to be able
    // to open the file.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    // Without write permission on the folder no temporary file can be created or renamed there,
    // which leaves writing into the existing file as the only way to save.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0555), 0);
    struct stat before { };
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    // The codes tell the outcomes apart: 1 if the writable file could not be saved, 2 if the
    // locked one raised no error, 3 if its message was wrong, 0 if all went as expected.
    const int status = runUnprivileged([&] {
        try {
            IniFile(file).writeInteger("App", "Volume", 7);
        } catch (const IniFileError&) {
            return 1;
        }
        try {
            IniFile(locked).writeInteger("App", "Volume", 7);
            return 2;
        } catch (const IniFileError& error) {
            return error.what() == "Unable to write to " + locked ? 0 : 3;
        }
    });
    ASSERT_NE(status, 99) << "cannot drop privileges here";
    EXPECT_EQ(status, 0) << "1: in-place write failed, 2: no error, 3: wrong message";

    struct stat after { };
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The same inode means the old file was written into; a file renamed over it would have
    // brought its own.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The text shrinks from 23 bytes to 22, so the save must also shorten the file, or the last
    // old byte would stay at the end.
    EXPECT_EQ(test::readBytes(file), "; keep\n[App]\nVolume=7\n");
    EXPECT_EQ(test::readBytes(locked), "[App]\nVolume=35\n");
}

// The in-place write on a full disk, made with a file size limit: the new length is reserved
// before anything is written, so a growing write that does not fit fails with every old byte
// where it was, and one that fits is written whole.
TEST_F(IniFileTest, InPlaceWriteOnAFullDiskKeepsTheOldBytes)
{
    // Longer than a page, with the entry near the top, so a cut write would lose the old tail.
    std::string padding;
    // The 400 lines come to 9090 bytes, more than two pages of 4096.
    for (int i = 0; i < 400; ++i)
        padding += "; line " + std::to_string(i) + " of the tail\n";
    const std::string grown = "[App]\nVolume=100\n" + padding;
    struct Row {
        const char* name;
        std::string before;
        std::string value; // written to [App] Volume
        long limit; // bytes a file may have; 0: as long as before
        std::string after; // as before when the write must fail
    };
    // With Volume=5 the text is 9105 bytes long and with Volume=100 it is 9107. The first row is
    // therefore limited to 9105 and fails by two bytes, while the growing row is allowed exactly
    // 9107 and fits. The new key needs 9 more bytes and the new section 15, with no room for
    // either. Shrinking has to work even when the file already stands at its limit.
    const Row rows[] = {
        {"value grows past the limit", "[App]\nVolume=5\n" + padding, "100", 0,
            "[App]\nVolume=5\n" + padding},
        {"new key past the limit", "[App]\nOther=1\n" + padding, "5", 0,
            "[App]\nOther=1\n" + padding},
        {"new section past the limit", padding, "5", 0, padding},
        {"growing up to the limit", "[App]\nVolume=5\n" + padding, "100",
            static_cast<long>(grown.size()), grown},
        {"shrinking at the limit", grown, "5", 0, "[App]\nVolume=5\n" + padding},
    };
    const std::string file = path("Config.ini");
    // The file is created and opened to all users before the folder is locked. From then on the
    // rows only rewrite its content, which needs no write permission on the folder.
    test::writeBytes(file, "");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0555), 0); // no temporary file: the write goes in place
    for (const Row& row : rows) {
        test::writeBytes(file, row.before);
        struct stat before { };
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const auto limit = static_cast<rlim_t>(row.limit ? row.limit : before.st_size);
        // The limit is set inside the child, so it ends with the child and the parent can write
        // the next row's text freely.
        const int status = runUnprivileged([&] {
            // By default this signal ends the process, which the parent would see as 98 and not as
            // a failed write.
            std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
            const rlimit fileSize{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
                return 4;
            try {
                IniFile(file).writeString("App", "Volume", row.value);
                return 0;
            } catch (const IniFileError& error) {
                return error.what() == "Unable to write to " + file ? 1 : 3;
            }
        });
        ASSERT_NE(status, 99) << "cannot drop privileges here";
        // A row whose after text equals its before text is one that must fail, so no separate flag
        // is needed; a row that should succeed has to change the text.
        const bool fits = row.after != row.before;
        EXPECT_EQ(status, fits ? 0 : 1)
            << row.name << " (0: written, 1: failed, 3: wrong message, 4: no limit)";
        const std::string bytes = test::readBytes(file);
        // Finds the offset of the first difference. Both ends are passed, so the comparison stops
        // at the shorter text when the lengths differ.
        const auto differ
            = std::mismatch(bytes.begin(), bytes.end(), row.after.begin(), row.after.end()).first
            - bytes.begin();
        // Compared as a bool so that a failure prints sizes and an offset and not two texts of
        // some 9 KB each.
        EXPECT_TRUE(bytes == row.after)
            << row.name << ": " << bytes.size() << " bytes, " << row.after.size()
            << " expected, first difference at " << differ;
        struct stat after { };
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        // Holds for failed rows too: neither outcome may put another file in place of the old one.
        EXPECT_EQ(after.st_ino, before.st_ino) << row.name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1)
        << "no temporary file left behind";
}

} // namespace
} // namespace clapdeck
