// The built-in query formats (octal, hex, date, day, shescape) and the
// printf flags of tag references, applied without handing the C library
// anything taken from the query text but checked flags and numbers.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "i18n.h"
#include "qfmt_internal.h"
#include "vokutil.h"

// Accepts flags in any order, then an optional width, then an optional dot and precision, and must
// consume the whole text. "-08.3" gives left, zero, width 8, precision 3 and a pad of 11. Both out
// and pad are written only when the result is OK, which prefixFlags relies on.
FlagsResult parsePrintfFlags(std::string_view text, PrintfFlags* out, int* pad)
{
    PrintfFlags f;
    bool tooWide = false;
    size_t i = 0;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c == '-')
            f.left = true;
        else if (c == '+')
            f.plus = true;
        else if (c == ' ')
            f.space = true;
        else if (c == '#')
            f.alt = true;
        else if (c == '0')
            f.zero = true;
        else
            break;
    }
    // Digits past the limit are still consumed but no longer added, so a long run of digits cannot
    // overflow the int and the text after it is still parsed.
    auto number = [&](int* value) {
        *value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
            if (*value <= QFMT_MAX_WIDTH)
                *value = *value * 10 + (text[i] - '0');
            if (*value > QFMT_MAX_WIDTH)
                tooWide = true;
        }
    };
    // A leading 0 never reaches this point, because the loop above has taken it as the zero flag.
    if (i < text.size() && text[i] >= '1' && text[i] <= '9')
        number(&f.width);
    if (i < text.size() && text[i] == '.') {
        i++;
        // A dot with no digits after it means precision 0, as in printf.
        number(&f.precision);
    }
    // Tested before the width limit, so text that is both malformed and too wide reports BAD.
    if (i != text.size())
        return FlagsResult::BAD;
    if (tooWide)
        return FlagsResult::TOO_WIDE;
    *out = f;
    if (pad != nullptr)
        *pad = (f.width > 0 ? f.width : 0) + (f.precision > 0 ? f.precision : 0);
    return FlagsResult::OK;
}

// Precision cuts first and width then pads what is left, both counted in bytes: "abcdef" with
// width 5 and precision 3 becomes two spaces and "abc". The zero, plus, space and alt flags have
// no effect on text.
std::string formatText(const PrintfFlags& f, std::string_view text)
{
    if (f.precision >= 0 && text.size() > static_cast<size_t>(f.precision))
        text = text.substr(0, static_cast<size_t>(f.precision));
    std::string out;
    size_t fill = f.width > 0 && static_cast<size_t>(f.width) > text.size()
                      ? static_cast<size_t>(f.width) - text.size()
                      : 0;
    if (!f.left)
        out.append(fill, ' ');
    out.append(text);
    if (f.left)
        out.append(fill, ' ');
    return out;
}

// Rebuilds the printf spec from the parsed fields, so the format string holds nothing but known
// flags, bounded numbers and the conversion. Left with width 6 and 'd' gives "%-6d".
std::string formatInteger(const PrintfFlags& f, char conversion, int32_t value)
{
    bool isSigned = conversion == 'd';
    std::string spec = "%";
    if (f.left)
        spec += '-';
    if (f.plus && isSigned)
        spec += '+';
    if (f.space && isSigned)
        spec += ' ';
    // C leaves '#' undefined for 'd', so it is passed on only for octal and hex.
    if (f.alt && !isSigned)
        spec += '#';
    if (f.zero)
        spec += '0';
    if (f.width > 0)
        spec += std::to_string(f.width);
    if (f.precision >= 0)
        spec += "." + std::to_string(f.precision);
    spec += conversion;

    // Width and precision are bounded, so this always fits.
    std::string out(static_cast<size_t>(2 * QFMT_MAX_WIDTH + 32), '\0');
    // Octal and hex print the 32-bit pattern, so -1 in hex is ffffffff.
    int n = isSigned ? snprintf(out.data(), out.size(), spec.c_str(), static_cast<int>(value))
                     : snprintf(out.data(), out.size(), spec.c_str(),
                                static_cast<unsigned int>(static_cast<uint32_t>(value)));
    // Drops the unused rest of the buffer; a failed snprintf yields an empty text.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The caller owns the returned block, which includes the terminating NUL.
char* qfmtNewText(const std::string& text)
{
    char* out = static_cast<char*>(vokMalloc(text.size() + 1));
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

namespace {

// The flags of a prefix as the engine hands it ("%" and checked flags).
PrintfFlags prefixFlags(const char* printfPrefix)
{
    PrintfFlags f;
    // The result can be ignored because a refused prefix leaves f at its defaults.
    if (printfPrefix != nullptr && printfPrefix[0] == '%')
        parsePrintfFlags(printfPrefix + 1, &f, nullptr);
    return f;
}

char* notANumber()
{
    return vokStrdup(_("(not a number)"));
}

char* octalFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    if (type != VOK_INT32_TYPE)
        return notANumber();
    return qfmtInteger(printfPrefix, 'o', *static_cast<const int32_t*>(data));
}

char* hexFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    if (type != VOK_INT32_TYPE)
        return notANumber();
    return qfmtInteger(printfPrefix, 'x', *static_cast<const int32_t*>(data));
}

// The value is signed seconds since the epoch, shown in the local time zone, so a negative one
// falls before 1970.
char* timeFormat(int32_t type, const void* data, const char* printfPrefix, const char* layout)
{
    if (type != VOK_INT32_TYPE)
        return notANumber();
    time_t when = *static_cast<const int32_t*>(data);
    char text[50];
    const struct tm* tm = localtime(&when);
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, hence the
    // reset to an empty text, which is still padded to the width.
    if (tm == nullptr || strftime(text, sizeof(text), layout, tm) == 0)
        text[0] = '\0';
    return qfmtString(printfPrefix, text);
}

char* dateFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    return timeFormat(type, data, printfPrefix, "%c");
}

char* dayFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    return timeFormat(type, data, printfPrefix, "%a %b %d %Y");
}

// Single quotes around the text, each quote inside written '\'' so that a
// shell reads back exactly the text.
char* shescapeFormat(int32_t type, const void* data, char* printfPrefix, int, int element)
{
    if (type == VOK_INT32_TYPE)
        return qfmtInteger(printfPrefix, 'd', *static_cast<const int32_t*>(data));
    std::string_view text;
    if (type == VOK_BIN_TYPE) {
        // Binary data is its element bytes; a shell word cannot hold a NUL,
        // so the text ends at the first one.
        const char* bytes = static_cast<const char*>(data);
        text = bytes != nullptr && element > 0
                   ? std::string_view(bytes, strnlen(bytes, static_cast<size_t>(element)))
                   : std::string_view();
    } else if (type == VOK_STRING_TYPE || type == VOK_STRING_ARRAY_TYPE) {
        text = data != nullptr ? static_cast<const char*>(data) : "";
    } else {
        return nullptr;
    }
    // Cut and pad before quoting, so that precision cannot split an escape and the padding lands
    // inside the quotes. "it's" with precision 3 becomes 'it'\'''.
    std::string formatted = formatText(prefixFlags(printfPrefix), text);
    std::string quoted = "'";
    for (char c : formatted) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return qfmtNewText(quoted);
}

}  // namespace

char* qfmtString(const char* printfPrefix, const char* text)
{
    return qfmtNewText(formatText(prefixFlags(printfPrefix), text != nullptr ? text : ""));
}

char* qfmtInteger(const char* printfPrefix, char conversion, int32_t value)
{
    // Any other conversion falls back to decimal, which keeps the spec matched to the argument
    // passed to snprintf.
    if (conversion != 'o' && conversion != 'x')
        conversion = 'd';
    return qfmtNewText(formatInteger(prefixFlags(printfPrefix), conversion, value));
}

// The table carries no count, so the FORMAT_EXT_END entry must stay last.
const FormatExtension builtinFormats[] = {
    {FORMAT_EXT_FORMAT, "octal", {.formatFunction = octalFormat}},
    {FORMAT_EXT_FORMAT, "hex", {.formatFunction = hexFormat}},
    {FORMAT_EXT_FORMAT, "date", {.formatFunction = dateFormat}},
    {FORMAT_EXT_FORMAT, "day", {.formatFunction = dayFormat}},
    {FORMAT_EXT_FORMAT, "shescape", {.formatFunction = shescapeFormat}},
    {FORMAT_EXT_END, nullptr, {.generic = nullptr}},
};
