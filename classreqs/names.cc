// Turning a class's pool into the names it provides or requires, and the
// output list that prints them sorted, each once per batch.
#include <algorithm>
#include <cstdio>

#include "classreqs.h"

void addOutput(std::string_view entry)
{
    if (scan.output.size() >= MAX_OUTPUT_ENTRIES)
        flushOutput();
    if (scan.depsPrefix) {
        std::string stored;
        stored.reserve(scan.depsPrefix->size() + entry.size());
        stored += *scan.depsPrefix;
        stored += entry;
        scan.output.push_back(std::move(stored));
    } else {
        scan.output.emplace_back(entry);
    }
}

void flushOutput()
{
    if (scan.output.empty())
        return;
    // std::string compares as unsigned bytes, as strcmp does.
    std::sort(scan.output.begin(), scan.output.end());
    const std::string* previous = nullptr;
    for (const std::string& entry : scan.output) {
        if (previous == nullptr || entry != *previous) {
            fwrite(entry.data(), 1, entry.size(), stdout);
            fputc('\n', stdout);
        }
        previous = &entry;
    }
    scan.output.clear();
}

std::string formatClassName(std::string_view name, char stop, bool starForm)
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

    std::string out;
    out.reserve(name.size() + 8);
    if (scan.vokformat)
        out += "java(";
    size_t start = out.size();
    out += name;
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '/', '.');
    if (hadSlash)
        out += ".*";
    if (scan.vokformat)
        out += ')';
    return out;
}

void addDescriptorClasses(std::string_view descriptor)
{
    size_t pos = 0;
    while ((pos = descriptor.find('L', pos)) != std::string_view::npos) {
        std::string_view rest = descriptor.substr(pos + 1);
        addOutput(formatClassName(rest, ';', false));
        pos += 1 + rest.find(';') + 1;
    }
}

void emitRequires(const ConstantPool& pool)
{
    for (int i = 1; i < pool.count; i++) {
        if (uint16_t nameIndex = pool.classNameIndex[i]) {
            const std::string* name = pool.text(nameIndex);
            if (name == nullptr || name->empty())
                fatalError("class num: %d, referenced string num: %d, which is null.\n", i, nameIndex);
            if ((*name)[0] == '[')
                addDescriptorClasses(*name);
            else
                addOutput(formatClassName(*name, '\0', false));
        }
        if (uint16_t descriptorIndex = pool.descriptorIndex[i]) {
            const std::string* descriptor = pool.text(descriptorIndex);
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
