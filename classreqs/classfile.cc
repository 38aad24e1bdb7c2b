// Reading a class file: the search for its magic, the constant pool with its
// keyword texts, this_class, and the step that handles one whole class.
#include <cstdio>

#include "classreqs.h"

ScanState scan;

void classreqsResetState()
{
    scan = ScanState{};
}

namespace {

uint16_t readU16(FILE* stream)
{
    unsigned char b[2];
    readOrDie(b, 1, 2, stream);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// A keyword's value runs to the first blank.
std::string upToBlank(std::string_view rest)
{
    size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t')
        end++;
    return std::string(rest.substr(0, end));
}

void printLine(std::string_view text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
}

void takeKeywords(std::string_view text)
{
    if (scan.requires_)
        if (auto rest = matchKeyword(text, "vok_requires: "))
            printLine(*rest);
    if (scan.provides)
        if (auto rest = matchKeyword(text, "vok_provides: "))
            printLine(*rest);
    if (auto rest = matchKeyword(text, "$revision: "))
        scan.revision = upToBlank(*rest);
    if (auto rest = matchKeyword(text, "vok_version: "))
        scan.version = upToBlank(*rest);
    if (auto rest = matchKeyword(text, "vok_epoch: "))
        scan.epoch = upToBlank(*rest);
}

}  // namespace

void readOrDie(void* buffer, size_t size, size_t count, FILE* stream)
{
    size_t total = size * count;
    if (total == 0)
        return;
    // The items of a pool are mostly one or two bytes: fread's locking would
    // cost more than the copy.
    if (total <= 8) {
        auto* out = static_cast<unsigned char*>(buffer);
        for (size_t i = 0; i < total; i++) {
            int c = getc_unlocked(stream);
            if (c == EOF)
                fatalError("Error reading from file, or unexpected EOF\n");
            out[i] = static_cast<unsigned char>(c);
        }
        return;
    }
    if (fread(buffer, 1, total, stream) != total)
        fatalError("Error reading from file, or unexpected EOF\n");
}

void checkPoolIndex(int entry, int value, int count)
{
    if (value >= count)
        fatalError("Symbol Table Entry Number: %d, Value: %d, is out of range of the constant pool. "
                   "Pool Size: %d\n",
                   entry, value, count);
}

std::optional<std::string_view> matchKeyword(std::string_view text, std::string_view keyword)
{
    if (text.size() < keyword.size())
        return std::nullopt;
    for (size_t i = 0; i < keyword.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(keyword[i]))
            return std::nullopt;
    }
    return text.substr(keyword.size());
}

int findClassMagic(FILE* stream)
{
    uint32_t last4 = 0;
    int c;
    while ((c = getc_unlocked(stream)) != EOF) {
        last4 = last4 << 8 | static_cast<uint32_t>(c);
        // The first byte of the magic is not 0, so the zeros last4 starts
        // with can never complete it.
        if (last4 == 0xCAFEBABEu)
            return 1;
    }
    if (ferror(stream))
        fatalError("Error reading character from file.\n");
    return 0;
}

void readConstantPool(FILE* stream, ConstantPool& pool)
{
    unsigned char versions[4];
    readOrDie(versions, 1, 4, stream);
    pool.count = readU16(stream);
    pool.strings.assign(pool.count, std::nullopt);
    pool.classNameIndex.assign(pool.count, 0);
    pool.descriptorIndex.assign(pool.count, 0);

    const int count = pool.count;
    for (int i = 1; i < count; i++) {
        unsigned char tag;
        readOrDie(&tag, 1, 1, stream);
        unsigned char skip[8];
        switch (tag) {
        case CONSTANT_Utf8: {
            uint16_t length = readU16(stream);
            std::string& text = pool.strings[i].emplace(length, '\0');
            readOrDie(text.data(), 1, length, stream);
            if (scan.keywords)
                takeKeywords(text);
            break;
        }
        case CONSTANT_Integer:
        case CONSTANT_Float:
            readOrDie(skip, 1, 4, stream);
            break;
        case CONSTANT_Long:
        case CONSTANT_Double:
            readOrDie(skip, 1, 8, stream);
            i++;  // these take two indexes
            break;
        case CONSTANT_Class:
            pool.classNameIndex[i] = readU16(stream);
            checkPoolIndex(i, pool.classNameIndex[i], count);
            break;
        case CONSTANT_String:
            readOrDie(skip, 1, 2, stream);
            break;
        case CONSTANT_Fieldref:
        case CONSTANT_Methodref:
        case CONSTANT_InterfaceMethodref:
            readOrDie(skip, 1, 4, stream);
            break;
        case CONSTANT_NameAndType:
            readU16(stream);
            pool.descriptorIndex[i] = readU16(stream);
            checkPoolIndex(i, pool.descriptorIndex[i], count);
            break;
        case 2:
            fatalError("Unknown type in constant table. Entry: %d. \n", i);
        default:
            fatalError("Unknown tag type: %d.\n", tag);
        }
    }
}

std::string readThisClass(FILE* stream, const ConstantPool& pool)
{
    readU16(stream);  // access_flags
    uint16_t thisClass = readU16(stream);
    uint16_t nameIndex = thisClass < pool.count ? pool.classNameIndex[thisClass] : 0;
    const std::string* name = pool.text(nameIndex);
    if (nameIndex == 0 || name == nullptr)
        fatalError("Couln't find class: %d, provided by file.\n", nameIndex);
    return *name;
}

void freeConstantPool(ConstantPool& pool)
{
    pool = ConstantPool{};
}

void processClass(FILE* stream)
{
    scan.version.reset();
    scan.revision.reset();
    scan.epoch.reset();

    ConstantPool pool;
    readConstantPool(stream, pool);
    scan.currentClass = readThisClass(stream, pool);

    if (scan.depsformat)
        scan.depsPrefix = formatClassName(*scan.currentClass, '\0', false) + ": ";
    if (scan.provides)
        emitProvides(*scan.currentClass);
    if (scan.requires_)
        emitRequires(pool);

    scan.depsPrefix.reset();
    freeConstantPool(pool);
}
