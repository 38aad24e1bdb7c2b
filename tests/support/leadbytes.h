// Writes the 96 bytes of a package lead field by field, big-endian, for
// fixtures that do not depend on the library's own lead writer.
#ifndef VOK_TESTS_SUPPORT_LEADBYTES_H
#define VOK_TESTS_SUPPORT_LEADBYTES_H

#include <cstdint>
#include <string>

struct LeadFields {
    std::string magic = "\xed\xab\xee\xdb";  // taken as 4 bytes
    uint8_t major = 3;
    uint8_t minor = 0;
    uint16_t type = 0;
    uint16_t archNum = 1;
    std::string name = "pkg-1.0-1";  // NUL-padded or cut to 66 bytes
    uint16_t osNum = 1;
    // The two bytes at offset 78 as stored: big-endian of this value.
    uint16_t signatureType = 5;
    std::string reserved = std::string(16, '\0');  // padded or cut to 16
};

inline void putBig16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

inline std::string fixedField(const std::string& text, size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    return f;
}

inline std::string leadBytes(const LeadFields& f)
{
    std::string out = fixedField(f.magic, 4);
    out += static_cast<char>(f.major);
    out += static_cast<char>(f.minor);
    putBig16(out, f.type);
    putBig16(out, f.archNum);
    out += fixedField(f.name, 66);
    putBig16(out, f.osNum);
    putBig16(out, f.signatureType);
    out += fixedField(f.reserved, 16);
    return out;
}

#endif
