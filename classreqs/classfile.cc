// Reading a class file: the search for its magic, the constant pool with its
// keyword texts, this_class, and the step that handles one whole class.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "classreqs.h"

ScanState scan;

void classreqsResetState()
{
    scan = ScanState{};
}

namespace {

constexpr uint32_t kClassMagic = 0xCAFEBABEu;

// The bytes stdio already holds for stream past its read position, for
// copying and searching in bulk. With glibc these are the bytes that
// getc_unlocked takes one by one; elsewhere none are shown and callers go
// byte by byte.
std::span<const unsigned char> buffered(FILE* stream)
{
#ifdef __GLIBC__
    if (stream->_IO_read_ptr < stream->_IO_read_end)
        return {reinterpret_cast<const unsigned char*>(stream->_IO_read_ptr),
                static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr)};
#else
    (void)stream;
#endif
    return {};
}

// Takes n bytes of buffered(stream) as read.
void consume(FILE* stream, size_t n)
{
#ifdef __GLIBC__
    stream->_IO_read_ptr += n;
#else
    (void)stream;
    (void)n;
#endif
}

[[noreturn]] void shortRead()
{
    fatalError("Error reading from file, or unexpected EOF\n");
}

// Reads a stream through the bytes stdio holds, with the read position in a
// local rather than in the stream: the items of a pool are mostly one or two
// bytes, and a call or a store into the stream for each would cost more than
// the item. The stream learns the position when the reader ends (or before
// it goes to stdio for more).
class Reader {
public:
    // With a pool, its texts are kept (see keepTexts) before stdio refills
    // the buffer they may view.
    explicit Reader(FILE* stream, ConstantPool* pool = nullptr) : stream_(stream), pool_(pool) { load(); }
    ~Reader() { consume(stream_, static_cast<size_t>(p_ - base_)); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    unsigned char u8()
    {
        if (p_ != end_) [[likely]]
            return *p_++;
        return slowU8();
    }
    uint16_t u16()
    {
        if (end_ - p_ >= 2) [[likely]] {
            uint16_t v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
            p_ += 2;
            return v;
        }
        unsigned hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    void skip(size_t n)
    {
        if (static_cast<size_t>(end_ - p_) >= n) [[likely]] {
            p_ += n;
            return;
        }
        for (size_t i = 0; i < n; i++)
            u8();
    }
    // The next n bytes into out; a short read is fatal.
    void bytes(void* out, size_t n)
    {
        size_t now = std::min(n, static_cast<size_t>(end_ - p_));
        if (now > 0) {
            memcpy(out, p_, now);
            p_ += now;
        }
        if (now < n) {
            sync();
            if (fread(static_cast<char*>(out) + now, 1, n - now, stream_) != n - now)
                shortRead();
            load();
        }
    }
    // The next n bytes as the pool's text at index: a view of the held bytes
    // when they are all there, else a copy in the pool's own storage.
    void text(ConstantPool& pool, uint16_t index, size_t n)
    {
        static const char kEmpty[] = "";
        if (n == 0) {
            pool.strings[index] = std::string_view(kEmpty, 0);
        } else if (static_cast<size_t>(end_ - p_) >= n) [[likely]] {
            pool.strings[index] = std::string_view(reinterpret_cast<const char*>(p_), n);
            pool.unkept.push_back(index);
            p_ += n;
        } else {
            char* copy = pool.kept.allocate(n);
            bytes(copy, n);
            pool.strings[index] = std::string_view(copy, n);
        }
    }

private:
    void load()
    {
        std::span<const unsigned char> held = buffered(stream_);
        base_ = p_ = held.data();
        end_ = held.data() + held.size();
    }
    // Before stdio is called to read.
    void sync()
    {
        consume(stream_, static_cast<size_t>(p_ - base_));
        base_ = p_;
        if (pool_ != nullptr)
            pool_->keepTexts();
    }
    unsigned char slowU8()
    {
        sync();
        int c = getc_unlocked(stream_);
        if (c == EOF)
            shortRead();
        load();
        return static_cast<unsigned char>(c);
    }

    FILE* stream_;
    ConstantPool* pool_;
    const unsigned char* base_ = nullptr;  // where the stream's position is
    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;
};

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
    Reader(stream).bytes(buffer, size * count);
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
    // The first byte of the magic is not 0, so the zeros last4 starts with
    // can never complete it.
    uint32_t last4 = 0;
    for (;;) {
        std::span<const unsigned char> held = buffered(stream);
        if (held.size() < 4) {
            int c = getc_unlocked(stream);
            if (c == EOF)
                break;
            last4 = last4 << 8 | static_cast<uint32_t>(c);
            if (last4 == kClassMagic)
                return 1;
            continue;
        }
        // A magic begun in the bytes before ends in the first three.
        for (size_t i = 0; i < 3; i++) {
            last4 = last4 << 8 | held[i];
            if (last4 == kClassMagic) {
                consume(stream, i + 1);
                return 1;
            }
        }
        // Every magic that starts in the held bytes and ends in them.
        const unsigned char* start = held.data();
        const unsigned char* lastStart = start + held.size() - 4;
        for (const unsigned char* p = start;
             (p = static_cast<const unsigned char*>(memchr(p, 0xCA, static_cast<size_t>(lastStart - p) + 1)));
             p++) {
            if (p[1] == 0xFE && p[2] == 0xBA && p[3] == 0xBE) {
                consume(stream, static_cast<size_t>(p - start) + 4);
                return 1;
            }
            if (p == lastStart)
                break;
        }
        const unsigned char* end = start + held.size();
        last4 = uint32_t{end[-4]} << 24 | uint32_t{end[-3]} << 16 | uint32_t{end[-2]} << 8 | end[-1];
        consume(stream, held.size());
    }
    if (ferror(stream))
        fatalError("Error reading character from file.\n");
    return 0;
}

char* TextArena::allocate(size_t n)
{
    constexpr size_t kBlockSize = 1 << 16;
    while (current_ < blocks_.size() && blocks_[current_].size - used_ < n) {
        current_++;
        used_ = 0;
    }
    if (current_ == blocks_.size())
        blocks_.push_back({std::make_unique<char[]>(std::max(n, kBlockSize)), std::max(n, kBlockSize)});
    char* at = blocks_[current_].bytes.get() + used_;
    used_ += n;
    return at;
}

void TextArena::clear()
{
    current_ = 0;
    used_ = 0;
}

void ConstantPool::keepTexts()
{
    if (unkept.empty())
        return;
    // The unkept texts lie in the buffer in the order they were read: one
    // copy of the bytes from the first to the end of the last takes them all.
    const char* from = strings[unkept.front()].data();
    const std::string_view& last = strings[unkept.back()];
    const size_t span = static_cast<size_t>(last.data() + last.size() - from);
    char* copy = kept.allocate(span);
    memcpy(copy, from, span);
    for (uint16_t i : unkept)
        strings[i] = std::string_view(copy + (strings[i].data() - from), strings[i].size());
    unkept.clear();
}

void readConstantPool(FILE* stream, ConstantPool& pool)
{
    pool.count = 0;
    pool.kept.clear();
    pool.unkept.clear();
    Reader in(stream, &pool);
    in.skip(4);  // minor and major version
    const uint16_t count = in.u16();
    pool.strings.assign(count, std::string_view());
    pool.classNameIndex.assign(count, 0);
    pool.descriptorIndex.assign(count, 0);
    pool.count = count;

    for (int i = 1; i < count; i++) {
        unsigned char tag = in.u8();
        switch (tag) {
        case CONSTANT_Utf8: {
            in.text(pool, static_cast<uint16_t>(i), in.u16());
            if (scan.keywords)
                takeKeywords(pool.strings[i]);
            break;
        }
        case CONSTANT_Integer:
        case CONSTANT_Float:
            in.skip(4);
            break;
        case CONSTANT_Long:
        case CONSTANT_Double:
            in.skip(8);
            i++;  // these take two indexes
            break;
        case CONSTANT_Class:
            pool.classNameIndex[i] = in.u16();
            checkPoolIndex(i, pool.classNameIndex[i], count);
            break;
        case CONSTANT_String:
            in.skip(2);
            break;
        case CONSTANT_Fieldref:
        case CONSTANT_Methodref:
        case CONSTANT_InterfaceMethodref:
            in.skip(4);
            break;
        case CONSTANT_NameAndType:
            in.u16();
            pool.descriptorIndex[i] = in.u16();
            checkPoolIndex(i, pool.descriptorIndex[i], count);
            break;
        case 2:
            fatalError("Unknown type in constant table. Entry: %d. \n", i);
        default:
            fatalError("Unknown tag type: %d.\n", tag);
        }
    }
}

std::string readThisClass(FILE* stream, ConstantPool& pool)
{
    Reader in(stream, &pool);
    in.skip(2);  // access_flags
    uint16_t thisClass = in.u16();
    uint16_t nameIndex = thisClass < pool.count ? pool.classNameIndex[thisClass] : 0;
    const std::string_view* name = pool.text(nameIndex);
    if (nameIndex == 0 || name == nullptr)
        fatalError("Couln't find class: %d, provided by file.\n", nameIndex);
    return std::string(*name);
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

    ConstantPool& pool = scan.pool;
    readConstantPool(stream, pool);
    scan.currentClass = readThisClass(stream, pool);

    if (scan.depsformat)
        scan.depsPrefix = formatClassName(*scan.currentClass, '\0', false) + ": ";
    if (scan.provides)
        emitProvides(*scan.currentClass);
    if (scan.requires_)
        emitRequires(pool);

    scan.depsPrefix.reset();
    // Its texts may view bytes that the next read of the stream replaces.
    pool.count = 0;
}
