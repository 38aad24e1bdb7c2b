// The armor reader over GnuPG's armored export of a key (and damaged or
// rewritten copies of it), its armored signature and --enarmor output, and
// over armor written here for bytes of our own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "armor.h"
#include "crc24.h"
#include "crypto.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

// VOK_SOURCE_DIR has to be set in the environment: getenv returns null otherwise, and a
// std::string can't be built from a null pointer.
std::string fixture(const std::string& name)
{
    return readFile(std::string(getenv("VOK_SOURCE_DIR")) + "/tests/vokio/pgp/" + name);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so `to` may contain `from`: "\n" becomes "\r\n"
    // once and its new "\n" isn't matched again. `from` must not be empty, because an empty string
    // matches at every position.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The text with the line that begins with `start` replaced (or removed).
std::string replaceLine(const std::string& s, const std::string& start, const std::string& by)
{
    // rfind picks the last such line, so "=" finds the checksum line near the end of the text. The
    // leading "\n" means the very first line of the text can't match.
    size_t at = s.rfind("\n" + start);
    EXPECT_NE(at, std::string::npos) << start;
    size_t end = s.find('\n', at + 1);
    // The old line goes together with its newline, so `by` has to bring its own; an empty `by`
    // removes the line. The line must end in a newline, since npos + 1 wraps to 0 and would append
    // the whole text again.
    return s.substr(0, at + 1) + by + s.substr(end + 1);
}

// One base64 character of the text's second line changed into another one.
std::string flipCharacter(std::string s)
{
    // The blank line ends the armor headers, so the inner find gives the start of the data, the
    // outer one the end of its first line, and + 10 the tenth character of the second line.
    size_t at = s.find('\n', s.find("\n\n") + 2) + 10;
    // The new character differs from the old one and is still base64, so the text keeps decoding
    // and the damage is left for the checksum to catch.
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
}

struct Result {
    int rc;
    std::string bytes;
    size_t length;
};

// Writes the text to a file, reads it as armor and checks the rule for `packets`: on 2 it is an
// allocated buffer that the caller frees, on other results it is null.
Result readArmor(const TempDir& dir, const std::string& text)
{
    std::string path = dir.write("key.asc", text);
    uint8_t* packets = reinterpret_cast<uint8_t*>(&packets);  // must be replaced
    size_t length = 12345;
    // The members of a braced list are evaluated from left to right, so `length` is copied after
    // the call has set it. Its start value 12345 would show up in the result if the reader left it
    // alone.
    Result r{pgpReadArmor(path.c_str(), &packets, &length), {}, length};
    if (r.rc == 2) {
        EXPECT_NE(packets, nullptr);
        r.bytes.assign(reinterpret_cast<char*>(packets), length);
        free(packets);
    } else {
        EXPECT_EQ(packets, nullptr);
    }
    return r;
}

TEST(Armor, ReadsGnuPGsExportAndItsVariants)
{
    const std::string asc = fixture("rsa.asc");
    const std::string binary = fixture("rsa.pub");
    struct Case {
        const char* name;
        std::string text;
        int rc;
    };
    // The reader returns 2 for a public key block, 0 or -1 for the rest. A checksum that decodes
    // but doesn't match ("=AAAA" is three zero bytes) gives -1, while one that is missing or can't
    // be decoded gives 0. The zero byte case passes its length, as "\0" alone would make an empty
    // string.
    const Case cases[] = {
        {"as exported", asc, 2},
        {"crlf line ends", replaceAll(asc, "\n", "\r\n"), 2},
        {"end line without final newline", asc.substr(0, asc.size() - 1), 2},
        {"crlf and no final line end", replaceAll(asc, "\n", "\r\n").substr(0, 2 * asc.size() - 2), 2},
        {"armor headers", replaceAll(asc, "BLOCK-----\n", "BLOCK-----\nVersion: 1\nComment: c\n"), 2},
        {"text around the block", "Dear list,\nhere is my key:\n\n" + asc + "\nBye.\n", 2},
        {"a signature block first", fixture("doc-rsa-sha1.asc") + asc, 2},
        {"flipped character", flipCharacter(asc), -1},
        {"bad checksum", replaceLine(asc, "=", "=AAAA\n"), -1},
        {"missing checksum line", replaceLine(asc, "=", ""), 0},
        {"undecodable checksum", replaceLine(asc, "=", "=*\n"), 0},
        {"unknown armor header", replaceAll(asc, "BLOCK-----\n", "BLOCK-----\nColour: red\n"), 0},
        {"end line without dashes", replaceLine(asc, "-----END", "-----END PGP PUBLIC KEY BLOCK\n"), -1},
        {"no end line after the checksum", replaceLine(asc, "-----END", "the end\n"), -1},
        {"end line of another type", replaceLine(asc, "-----END", "-----END PGP SIGNATURE-----\n"), 0},
        {"only a signature block", fixture("doc-rsa-sha1.asc"), 0},
        {"enarmored file", fixture("doc.txt.enarmor"), 0},
        {"unknown armor type", "-----BEGIN PGP FOO-----\n\n" + asc, -1},
        {"plain text", "just some text\n", 0},
        {"leading zero byte", std::string("\0", 1) + asc, 0},
        {"binary packets", binary, -1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Result r = readArmor(dir, c.text);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        if (c.rc == 2 && r.rc == 2) {
            EXPECT_TRUE(r.bytes == binary) << c.name << ": not the bytes gpg exported";
        }
        // Without a key the length is still set, to the size of the file that was read.
        if (r.rc != 2) {
            EXPECT_EQ(r.length, c.text.size()) << c.name;
        }
    }
}

TEST(Armor, UnreadableOrEmptyFilesFailWithoutAWord)
{
    TempDir dir;
    uint8_t* packets = nullptr;
    size_t length = 99;
    // Standard error is captured before both calls, so a message from either one would appear in
    // finish().
    CaptureFd err(2);
    EXPECT_EQ(pgpReadArmor(dir.file("missing.asc").c_str(), &packets, &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(pgpReadArmor(dir.write("empty.asc", "").c_str(), &packets, &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(packets, nullptr);
    EXPECT_EQ(err.finish(), "");
}

TEST(Armor, ReadsBackArmorWrittenForAnyBytes)
{
    TempDir dir;
    // 1, 2 and 3 bytes leave two, one and no "=" of base64 padding. 54 is a multiple of three and
    // 55 is one more.
    for (size_t n : {1, 2, 3, 54, 55, 5000}) {
        std::string bytes = patternBytes(n, static_cast<unsigned>(n));
        bytes[0] = static_cast<char>(0x99);
        char* text = b64encode(bytes.data(), bytes.size());
        uint32_t crc = crc24(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // The checksum goes out with its high byte first: 0x21CF02 becomes 21 CF 02. Three bytes
        // encode to four characters without padding.
        uint8_t sum[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                          static_cast<uint8_t>(crc)};
        char* sumText = b64encode(sum, sizeof sum);
        // No newline is added behind `text` or `sumText`, so the checksum and the end line start
        // lines of their own only if b64encode ends its output with one.
        std::string armor = std::string("-----BEGIN PGP PUBLIC KEY BLOCK-----\nVersion: vok\n\n") +
                            text + "=" + sumText + "-----END PGP PUBLIC KEY BLOCK-----\n";
        free(text);
        free(sumText);
        Result r = readArmor(dir, armor);
        EXPECT_EQ(r.rc, 2) << n << " bytes";
        EXPECT_TRUE(r.bytes == bytes) << n << " bytes";
    }
}

TEST(Armor, CallerMayLeaveOutThePlaces)
{
    TempDir dir;
    std::string path = dir.write("key.asc", fixture("rsa.asc"));
    // With both places null the block type is still returned.
    EXPECT_EQ(pgpReadArmor(path.c_str(), nullptr, nullptr), 2);
}

TEST(Armor, TablesNameTheBlocksAndKeys)
{
    // A value without an entry of its own, such as 8 here or 0 below, gives the table's "Unknown"
    // text instead of null.
    EXPECT_STREQ(pgpValueStr(pgpArmorTable, 2), "PUBLIC KEY BLOCK");
    EXPECT_STREQ(pgpValueStr(pgpArmorTable, 8), "Unknown armor block");
    EXPECT_STREQ(pgpValueStr(pgpArmorKeyTable, 4), "Hash: ");
    EXPECT_STREQ(pgpValueStr(pgpArmorKeyTable, 0), "Unknown armor key");
}

}  // namespace
