// Test helpers for the class scanner: a byte-by-byte writer of small class
// files and a runner of the classreqs program that keeps both its outputs.
#ifndef VOK_TESTS_CLASSREQS_CLASSBUILDER_H
#define VOK_TESTS_CLASSREQS_CLASSBUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run.h"
#include "support/tempdir.h"

// Writes a class file whose constant pool holds exactly the entries added,
// in order; each call returns the entry's index.
class ClassBuilder {
public:
    uint16_t utf8(std::string_view text)
    {
        std::string body = u16(text.size());
        body += text;
        return entry(1, body);
    }
    uint16_t classAt(uint16_t nameIndex) { return entry(7, u16(nameIndex)); }
    uint16_t classRef(std::string_view name) { return classAt(utf8(name)); }
    uint16_t nameAndTypeAt(uint16_t name, uint16_t descriptor)
    {
        return entry(12, u16(name) + u16(descriptor));
    }
    uint16_t nameAndType(std::string_view name, std::string_view descriptor)
    {
        uint16_t n = utf8(name);
        return nameAndTypeAt(n, utf8(descriptor));
    }
    uint16_t integer(uint32_t v) { return entry(3, u16(v >> 16) + u16(v & 0xFFFF)); }
    // Long (5) and Double (6) take two indexes.
    uint16_t wide(uint8_t tag, uint64_t v)
    {
        return entry(tag, u16(v >> 48) + u16((v >> 32) & 0xFFFF) + u16((v >> 16) & 0xFFFF) + u16(v & 0xFFFF),
                     2);
    }
    // Any entry, known to the scanner or not.
    uint16_t entry(uint8_t tag, std::string_view body, int slots = 1)
    {
        uint16_t index = next_;
        pool_ += static_cast<char>(tag);
        pool_ += body;
        next_ = static_cast<uint16_t>(next_ + slots);
        return index;
    }

    void setThisClass(uint16_t index) { thisClass_ = index; }
    // Overrides constant_pool_count (normally one more than the last index).
    void setCount(uint16_t count) { count_ = count; }
    uint16_t nextIndex() const { return next_; }

    // magic, version 52.0, the pool, access flags, this_class, then an empty
    // rest: no superclass, interfaces, fields, methods or attributes.
    std::string bytes() const
    {
        std::string b = "\xCA\xFE\xBA\xBE";
        b += u16(0) + u16(52);
        b += u16(count_ ? *count_ : next_);
        b += pool_;
        b += u16(0x21) + u16(thisClass_);
        b += u16(0) + u16(0) + u16(0) + u16(0) + u16(0);
        return b;
    }

    static std::string u16(uint64_t v)
    {
        std::string s(2, '\0');
        s[0] = static_cast<char>((v >> 8) & 0xFF);
        s[1] = static_cast<char>(v & 0xFF);
        return s;
    }

private:
    std::string pool_;
    uint16_t next_ = 1;
    uint16_t thisClass_ = 0;
    std::optional<uint16_t> count_;
};

// A class named `name` that refers to the listed classes, nothing else.
inline std::string classNaming(std::string_view name, const std::vector<std::string>& uses = {})
{
    ClassBuilder c;
    c.setThisClass(c.classRef(name));
    for (const std::string& u : uses)
        c.classRef(u);
    return c.bytes();
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs classreqs with the words given (each quoted for the shell) and input
// on standard input; "2>" and ">" redirections may follow in `tail`.
inline Outcome runClassreqs(const std::vector<std::string>& args, const std::string& input = "",
                            const std::string& tail = "")
{
    TempDir errDir;
    std::string cmd = shellQuote(CLASSREQS_BIN);
    for (const std::string& a : args)
        cmd += " " + shellQuote(a);
    std::string errPath = errDir.file("stderr");
    RunResult r = runCommand(cmd + " 2>" + shellQuote(errPath) + " " + tail, input);
    return {r.status, r.out, readFile(errPath)};
}

// The line a fatal error writes: "\n<program>: " and the message.
inline std::string fatalLine(std::string_view message)
{
    return "\n" + std::string(CLASSREQS_BIN) + ": " + std::string(message);
}

#endif
