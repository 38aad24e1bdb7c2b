// Reader of OpenPGP public keys in ASCII armor: a begin line, armor headers,
// an empty line, base64 text, a checksum line and an end line.
#include "armor.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crc24.h"
#include "crypto.h"
#include "vokio.h"

// Extracts the raw bytes of an armored public key block from a file. The file is read whole and
// walked line by line through four states: seek a begin line, pass the armor headers, gather the
// base64 text up to the checksum line, then match the end line. Decoding and the checksum test
// wait until the end line fits. The result of the walk, 2, 0 or -1, decides what the entry point
// stores for its caller. Lookups in both name tables stop at the entry with value -1, so it must
// stay last.
const PgpNameTable pgpArmorTable[] = {
    {1, "MESSAGE"},
    {2, "PUBLIC KEY BLOCK"},
    {3, "SIGNATURE"},
    {4, "SIGNED MESSAGE"},
    {5, "ARMORED FILE"},
    {6, "PRIVATE KEY BLOCK"},
    {7, "SECRET KEY BLOCK"},
    {-1, "Unknown armor block"},
};

const PgpNameTable pgpArmorKeyTable[] = {
    {1, "Version: "},
    {2, "Comment: "},
    {3, "MessageID: "},
    {4, "Hash: "},
    {5, "Charset: "},
    {-1, "Unknown armor key"},
};

namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP ";
constexpr std::string_view kEnd = "-----END PGP ";
constexpr std::string_view kDashes = "-----";
constexpr int kPublicKeyBlock = 2;

enum class State { Seek, Headers, Text, EndLine };

// A line without its end ("\n" or "\r\n").
std::string_view content(std::string_view line)
{
    // The line feed goes first, since a carriage return is part of the line end only when it
    // stands right before it or ends the last line.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The armor type the rest of a begin line names, or -1.
int armorType(std::string_view rest)
{
    for (const PgpNameTable* t = pgpArmorTable; t->val != -1; t++)
        if (rest.starts_with(t->str))
            return t->val;
    return -1;
}

// The type name of a begin or end line, cut at its dashes.
std::string_view typeName(std::string_view rest)
{
    size_t dashes = rest.find(kDashes);
    return dashes == std::string_view::npos ? rest : rest.substr(0, dashes);
}

bool isArmorHeader(std::string_view line)
{
    for (const PgpNameTable* t = pgpArmorKeyTable; t->val != -1; t++)
        if (line.starts_with(t->str))
            return true;
    return false;
}

// Decodes the block and checks its checksum: 2 with *out set, 0 when the
// checksum text does not decode, -1 for a failure.
int decodeBlock(const std::string& text, const std::string& checksumText, uint8_t** out,
                size_t* outLength)
{
    void* sum = nullptr;
    size_t sumLength = 0;
    if (b64decode(checksumText.c_str(), &sum, &sumLength) != 0)
        return 0;
    uint32_t expected = 0;
    const uint8_t* sumBytes = static_cast<const uint8_t*>(sum);
    // The bytes are folded most significant first, so 12 34 56 (hex) becomes 0x123456, the form
    // crc24 returns. The limit of four keeps the value within 32 bits.
    for (size_t i = 0; i < sumLength && i < 4; i++)
        expected = (expected << 8) | sumBytes[i];
    free(sum);

    void* data = nullptr;
    size_t dataLength = 0;
    if (b64decode(text.c_str(), &data, &dataLength) != 0)
        return -1;
    if (crc24(static_cast<const uint8_t*>(data), dataLength) != expected) {
        free(data);
        return -1;
    }
    *out = static_cast<uint8_t*>(data);
    *outLength = dataLength;
    return 2;
}

// Returns 2 at the first block that decodes and fits its checksum, -1 at the first hard failure,
// and 0 when the file ends before either, even in the middle of a block. The views it keeps point
// into file, which must outlive the call.
int walkArmor(std::string_view file, uint8_t** out, size_t* outLength)
{
    State state = State::Seek;
    std::string_view remembered;
    std::string text, checksumText;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t nl = file.find('\n', pos);
        // A last line without a line feed ends at the end of the file; next always lies beyond
        // pos, so the loop ends.
        size_t next = nl == std::string_view::npos ? file.size() : nl + 1;
        std::string_view line = content(file.substr(pos, next - pos));
        pos = next;

        switch (state) {
        case State::Seek:
            if (line.starts_with(kBegin)) {
                std::string_view rest = line.substr(kBegin.size());
                int type = armorType(rest);
                if (type == -1)
                    return -1;
                // Blocks of other known types, and a begin line without its closing dashes, are
                // passed over and the search goes on.
                if (type == kPublicKeyBlock && line.ends_with(kDashes)) {
                    remembered = typeName(rest);
                    state = State::Headers;
                }
            }
            break;
        case State::Headers:
            // The empty line ends the headers. Text left from an earlier dropped block is cleared
            // here, or it would be decoded along with this one.
            if (line.empty()) {
                text.clear();
                state = State::Text;
            } else if (!isArmorHeader(line)) {
                state = State::Seek;
            }
            break;
        case State::Text:
            // A base64 line can hold '=' as padding at its end but not at its start, so a leading
            // '=' marks the checksum line.
            if (line.starts_with('=')) {
                checksumText = line.substr(1);
                state = State::EndLine;
            } else {
                text.append(line);
                text += '\n';
            }
            break;
        case State::EndLine: {
            // Set before the tests so that each break below drops this block and resumes the
            // search: an end line naming another type, or a checksum text that does not decode.
            state = State::Seek;
            if (!line.starts_with(kEnd))
                return -1;
            std::string_view rest = line.substr(kEnd.size());
            if (typeName(rest) != remembered)
                break;
            if (!line.ends_with(kDashes))
                return -1;
            int rc = decodeBlock(text, checksumText, out, outLength);
            if (rc != 0)
                return rc;
            break;
        }
        }
    }
    return 0;
}

}  // namespace

int pgpReadArmor(const char* fileName, uint8_t** packets, size_t* length)
{
    char* buf = nullptr;
    ssize_t len = 0;
    int rc;
    uint8_t* decoded = nullptr;
    size_t decodedLength = 0;
    // The empty file must be ruled out first, because the tests that follow look at the start of
    // buf.
    if (vokReadWholeFile(fileName, &buf, &len) != 0 || buf == nullptr || len <= 0)
        rc = -1;
    else if (pgpIsPacket(reinterpret_cast<const uint8_t*>(buf)))
        rc = -1;
    else if (buf[0] == '\0')
        rc = 0;
    else
        rc = walkArmor(std::string_view(buf, static_cast<size_t>(len)), &decoded, &decodedLength);
    // The walk has returned, so no view into buf is in use, and the decoded bytes are a block of
    // their own.
    free(buf);

    // On success the decoded block passes to the caller, or is freed here when the caller passed
    // no place for it.
    if (rc == 2) {
        if (packets != nullptr)
            *packets = decoded;
        else
            free(decoded);
        if (length != nullptr)
            *length = decodedLength;
    } else {
        if (packets != nullptr)
            *packets = nullptr;
        if (length != nullptr)
            *length = len > 0 ? static_cast<size_t>(len) : 0;
    }
    return rc;
}
