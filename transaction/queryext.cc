// The extension table and its output formats: ASCII armor, base64,
// dependency operators, file flags, permissions and trigger types.
#include "queryext.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "armor.h"
#include "crc24.h"
#include "crypto.h"
#include "depends.h"
#include "hdrutil.h"
#include "i18n.h"
#include "modestr.h"
#include "queryext_internal.h"
#include "vokutil.h"

namespace {

// The armor header every block carries; readers take it as a comment.
constexpr char kArmorVersion[] = "vok-4.0.4 (beecrypt-2.2.0)";
// Both values are keys that armorName looks up in pgpArmorTable to find the block's title.
constexpr int kArmorPublicKey = 2;
constexpr int kArmorSignature = 3;

char* translated(const char* text)
{
    // gettext's result must not be freed, so the message is copied to be a heap block like a
    // formatter's normal result.
    return vokStrdup(_(text));
}

const char* armorName(int armorType)
{
    // The entry with val -1 ends the table, and an unknown type yields that entry's str. It must
    // not be null, because armorText builds a std::string from it.
    const PgpNameTable* t = pgpArmorTable;
    while (t->val != -1 && t->val != armorType)
        t++;
    return t->str;
}

// RFC 2440 armor of length bytes as a block of the given type.
char* armorText(int armorType, const void* bytes, size_t length)
{
    const std::string name = armorName(armorType);
    // The empty line is required: it separates the armor headers from the encoded data.
    std::string text = "-----BEGIN PGP " + name + "-----\nVersion: " + kArmorVersion + "\n\n";
    // Without encoded text the checksum is left out too, and only the frame lines remain. Nothing
    // here adds a newline after the data, so the layout relies on b64encode ending its text with
    // one.
    if (char* encoded = b64encode(bytes, length)) {
        text += encoded;
        free(encoded);
        const uint32_t crc = crc24(static_cast<const uint8_t*>(bytes), length);
        // The 24-bit checksum goes out high byte first, whatever the host's byte order: 0x123456
        // becomes 12 34 56 and is written as "=EjRW". Three bytes fill four base64 characters
        // exactly, so no padding appears.
        const uint8_t sum[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                static_cast<uint8_t>(crc)};
        if (char* sumText = b64encode(sum, sizeof sum)) {
            text += "=";
            text += sumText;
            free(sumText);
        }
    }
    text += "-----END PGP " + name + "-----\n";
    return vokStrdup(text.c_str());
}

// Base64 text (a stored public key) is armored as a public key block,
// binary data (a signature) as a signature.
char* armorFormat(int32_t type, const void* data, char*, int, int element)
{
    switch (type) {
    case VOK_STRING_TYPE:
    case VOK_STRING_ARRAY_TYPE: {
        void* decoded = nullptr;
        size_t length = 0;
        // The stored text is decoded first so that the checksum covers the key's raw bytes, not
        // their base64 form.
        if (data == nullptr || b64decode(static_cast<const char*>(data), &decoded, &length) != 0)
            return translated("(not base64)");
        char* text = armorText(kArmorPublicKey, decoded, length);
        free(decoded);
        return text;
    }
    case VOK_BIN_TYPE:
        // For binary data element is the length in bytes. A negative one becomes 0 here, since the
        // cast alone would turn it into a huge size.
        return armorText(kArmorSignature, data, element > 0 ? static_cast<size_t>(element) : 0);
    default:
        return translated("(invalid type)");
    }
}

char* base64Format(int32_t type, const void* data, char*, int, int element)
{
    if (type != VOK_BIN_TYPE)
        return translated("(not a blob)");
    char* text = b64encode(data, element > 0 ? static_cast<size_t>(element) : 0);
    // A null from the encoder becomes an empty text, so the caller gets a string in either case.
    return text != nullptr ? text : vokStrdup("");
}

char* depflagsFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    if (type != VOK_INT32_TYPE)
        return translated("(not a number)");
    // The c_str() pointer is used only within this expression; kept longer, it could outlive the
    // string behind it.
    return qfmtString(printfPrefix, dependencySenseText(*static_cast<const int32_t*>(data)).c_str());
}

char* fflagsFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    if (type != VOK_INT32_TYPE)
        return translated("(not a number)");
    const int32_t flags = *static_cast<const int32_t*>(data);
    // The row order, not the bit value, fixes the order of the letters: 0x21 gives "cs" and 0x3
    // gives "dc". Bits without a row are ignored, and no match leaves an empty text that is still
    // formatted.
    static const struct {
        int32_t bit;
        char letter;
    } letters[] = {{0x2, 'd'}, {0x1, 'c'}, {0x20, 's'}, {0x8, 'm'}, {0x10, 'n'}, {0x40, 'g'}};
    std::string text;
    for (const auto& l : letters)
        if (flags & l.bit)
            text += l.letter;
    return qfmtString(printfPrefix, text.c_str());
}

char* permsFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    if (type != VOK_INT32_TYPE)
        return translated("(not a number)");
    // The mode string is a separate block, released only after qfmtString has built the result
    // from it.
    char* mode = vokModeString(*static_cast<const int32_t*>(data));
    char* text = qfmtString(printfPrefix, mode);
    free(mode);
    return text;
}

char* triggertypeFormat(int32_t type, const void* data, char*, int, int)
{
    if (type != VOK_INT32_TYPE)
        return translated("(not a number)");
    // Only bit 0x10000 is tested, so 0x20000 and 0 both give "un"; triggertypeTag is the one that
    // tells "postun" apart.
    return vokStrdup((*static_cast<const int32_t*>(data) & 0x10000) ? "in" : "un");
}

}  // namespace

const FormatExtension headerExtensions[] = {
    {FORMAT_EXT_TAG, "VOKTAG_GROUP", {.tagFunction = groupTag}},
    {FORMAT_EXT_TAG, "VOKTAG_DESCRIPTION", {.tagFunction = descriptionTag}},
    {FORMAT_EXT_TAG, "VOKTAG_SUMMARY", {.tagFunction = summaryTag}},
    {FORMAT_EXT_TAG, "VOKTAG_FILENAMES", {.tagFunction = filenamesTag}},
    {FORMAT_EXT_TAG, "VOKTAG_FSSIZES", {.tagFunction = fssizesTag}},
    {FORMAT_EXT_TAG, "VOKTAG_FSNAMES", {.tagFunction = fsnamesTag}},
    {FORMAT_EXT_TAG, "VOKTAG_INSTALLPREFIX", {.tagFunction = instprefixTag}},
    {FORMAT_EXT_TAG, "VOKTAG_TRIGGERCONDS", {.tagFunction = triggercondsTag}},
    {FORMAT_EXT_TAG, "VOKTAG_TRIGGERTYPE", {.tagFunction = triggertypeTag}},
    {FORMAT_EXT_FORMAT, "armor", {.formatFunction = armorFormat}},
    {FORMAT_EXT_FORMAT, "base64", {.formatFunction = base64Format}},
    {FORMAT_EXT_FORMAT, "depflags", {.formatFunction = depflagsFormat}},
    {FORMAT_EXT_FORMAT, "fflags", {.formatFunction = fflagsFormat}},
    {FORMAT_EXT_FORMAT, "perms", {.formatFunction = permsFormat}},
    {FORMAT_EXT_FORMAT, "permissions", {.formatFunction = permsFormat}},
    {FORMAT_EXT_FORMAT, "triggertype", {.formatFunction = triggertypeFormat}},
    {FORMAT_EXT_CHAIN, nullptr, {.more = builtinFormats}},
};

namespace {

// header/ cannot name this table; it is handed over when the program starts.
[[maybe_unused]] const bool utilitiesUseExtensions = (hdrUtilSetExtensions(headerExtensions), true);

}  // namespace
