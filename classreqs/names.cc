// Turning a class's pool into the names it provides or requires, and the
// output list that prints them sorted, each once per batch.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "classreqs.h"

namespace {

// Twice the batch, a power of two: probes stay short with the list full.
constexpr size_t kOutputSlots = 32768;
static_assert(kOutputSlots >= 2 * MAX_OUTPUT_ENTRIES && (kOutputSlots & (kOutputSlots - 1)) == 0);

// The entry being made, kept so that its capacity serves the next one.
std::string pending;

// A hash of the entry's bytes taken a word at a time; the set needs nothing
// stronger.
uint64_t entryHash(std::string_view entry)
{
    uint64_t h = entry.size() * 0x9E3779B97F4A7C15u;
    size_t i = 0;
    for (; i + 8 <= entry.size(); i += 8) {
        uint64_t word;
        memcpy(&word, entry.data() + i, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9u;
        h ^= h >> 31;
    }
    uint64_t tail = 0;
    for (; i < entry.size(); i++)
        tail = tail << 8 | static_cast<unsigned char>(entry[i]);
    h = (h ^ tail) * 0x94D049BB133111EBu;
    return h ^ (h >> 29);
}

// Stores entry (its prefix already in it) unless the batch holds it.
void storeEntry(std::string_view entry)
{
    if (scan.output.size() + scan.outputRepeats >= MAX_OUTPUT_ENTRIES)
        flushOutput();
    if (scan.outputSlots.empty())
        scan.outputSlots.assign(kOutputSlots, 0);
    const uint64_t hash = entryHash(entry);
    const uint64_t tag = hash & 0xFFFFFFFF00000000u;
    for (size_t slot = hash & (kOutputSlots - 1);; slot = (slot + 1) & (kOutputSlots - 1)) {
        uint64_t held = scan.outputSlots[slot];
        if (held == 0) {
            scan.outputSlots[slot] = tag | (scan.output.size() + 1);
            scan.output.emplace_back(entry);
            return;
        }
        if ((held & 0xFFFFFFFF00000000u) == tag && scan.output[(held & 0xFFFFFFFFu) - 1] == entry) {
            scan.outputRepeats++;
            return;
        }
    }
}

// '/' and '.' differ in the lowest bit only: clears it in every byte that is
// '/', eight bytes at a time.
void slashesToDots(char* text, size_t n)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, 8);
        uint64_t x = word ^ (kOnes * '/');
        // 0x80 in each byte of x that is 0, and nowhere else.
        uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        word ^= zero >> 7;
        memcpy(text + i, &word, 8);
    }
    for (; i < n; i++)
        if (text[i] == '/')
            text[i] = '.';
}

// Appends name formatted as formatClassName gives it.
void appendClassName(std::string& out, std::string_view name, char stop, bool starForm)
{
    bool hadSlash = false;
    if (starForm) {
        size_t slash = name.rfind('/');
        if (slash != std::string_view::npos) {
            name = name.substr(0, slash);
            hadSlash = true;
        }
    }
    if (stop != '\0') {
        size_t end = name.find(stop);
        if (end == std::string_view::npos) {
            std::string message = "Classname does not terminate with: '";
            message += stop;
            message += "', '";
            message += name;
            message += "'\n";
            fatalText(message);
        }
        name = name.substr(0, end);
    }

    if (scan.vokformat)
        out += "java(";
    size_t start = out.size();
    out += name;
    slashesToDots(out.data() + start, name.size());
    if (hadSlash)
        out += ".*";
    if (scan.vokformat)
        out += ')';
}

// addOutput(formatClassName(name, stop, false)) without the copies.
void addClassName(std::string_view name, char stop)
{
    pending.clear();
    if (scan.depsPrefix)
        pending += *scan.depsPrefix;
    appendClassName(pending, name, stop, false);
    storeEntry(pending);
}

}  // namespace

void addOutput(std::string_view entry)
{
    if (!scan.depsPrefix) {
        storeEntry(entry);
        return;
    }
    pending.assign(*scan.depsPrefix);
    pending += entry;
    storeEntry(pending);
}

void flushOutput()
{
    if (scan.output.empty())
        return;
    // Views sort without moving the strings; they compare as unsigned bytes,
    // as strcmp does.
    std::vector<std::string_view> sorted(scan.output.begin(), scan.output.end());
    std::sort(sorted.begin(), sorted.end());
    std::string printed;
    const std::string_view* previous = nullptr;
    for (const std::string_view& entry : sorted) {
        if (previous == nullptr || entry != *previous) {
            printed += entry;
            printed += '\n';
        }
        previous = &entry;
    }
    fwrite(printed.data(), 1, printed.size(), stdout);
    scan.output.clear();
    scan.outputRepeats = 0;
    std::fill(scan.outputSlots.begin(), scan.outputSlots.end(), 0);
}

std::string formatClassName(std::string_view name, char stop, bool starForm)
{
    std::string out;
    out.reserve(name.size() + 8);
    appendClassName(out, name, stop, starForm);
    return out;
}

void addDescriptorClasses(std::string_view descriptor)
{
    size_t pos = 0;
    while ((pos = descriptor.find('L', pos)) != std::string_view::npos) {
        std::string_view rest = descriptor.substr(pos + 1);
        addClassName(rest, ';');
        pos += 1 + rest.find(';') + 1;
    }
}

void emitRequires(const ConstantPool& pool)
{
    for (int i = 1; i < pool.count; i++) {
        if (uint16_t nameIndex = pool.classNameIndex[i]) {
            const std::string_view* name = pool.text(nameIndex);
            if (name == nullptr || name->empty())
                fatalError("class num: %d, referenced string num: %d, which is null.\n", i, nameIndex);
            if ((*name)[0] == '[')
                addDescriptorClasses(*name);
            else
                addClassName(*name, '\0');
        }
        if (uint16_t descriptorIndex = pool.descriptorIndex[i]) {
            const std::string_view* descriptor = pool.text(descriptorIndex);
            if (descriptor == nullptr || descriptor->empty())
                fatalError("type num: %d, referenced string num: %d, which is null.\n", i,
                           descriptorIndex);
            addDescriptorClasses(*descriptor);
        }
    }
}

void emitProvides(std::string_view className)
{
    if (scan.starprov)
        addOutput(formatClassName(className, '\0', true));
    std::string plain = formatClassName(className, '\0', false);
    const std::optional<std::string>& version = scan.version ? scan.version : scan.revision;
    if (version) {
        addOutput(plain);
        std::string versioned = plain + " = ";
        if (scan.epoch)
            versioned += *scan.epoch + ":";
        versioned += *version;
        // The entry's own line end plus the one every entry gets leave an
        // empty line after it.
        versioned += '\n';
        addOutput(versioned);
    } else {
        addOutput(plain);
    }
}
