// The Java class scanner's inside: its process-wide state and the steps that
// find a class in a stream, read its constant pool and turn it into names.
#ifndef VOK_CLASSREQS_CLASSREQS_H
#define VOK_CLASSREQS_CLASSREQS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Entries kept before the output list is sorted and printed.
constexpr size_t MAX_OUTPUT_ENTRIES = 10000;

// Constant-pool tags the scanner knows.
enum ConstantTag : int {
    CONSTANT_Utf8 = 1,
    CONSTANT_Integer = 3,
    CONSTANT_Float = 4,
    CONSTANT_Long = 5,
    CONSTANT_Double = 6,
    CONSTANT_Class = 7,
    CONSTANT_String = 8,
    CONSTANT_Fieldref = 9,
    CONSTANT_Methodref = 10,
    CONSTANT_InterfaceMethodref = 11,
    CONSTANT_NameAndType = 12,
};

// Storage for texts whose bytes stay where they are until clear(): views of
// it hold while more is added.
class TextArena {
public:
    // n bytes to fill; valid until clear().
    char* allocate(size_t n);
    // Frees nothing: the next texts reuse the blocks.
    void clear();

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t size;
    };
    std::vector<Block> blocks_;
    size_t current_ = 0;  // block being filled
    size_t used_ = 0;     // bytes of it taken
};

// What one class's constant pool holds for the scanner. Indexes 1..count-1
// exist; 0 never does. A Utf8 text keeps its length, so a NUL byte inside it
// is part of the text. Texts are views of the stream's own buffer while they
// can be, and are copied out (keepTexts) before that buffer is refilled; a
// pool read again keeps its buffers, so the classes of a stream cost no
// allocations once the first large ones are read.
struct ConstantPool {
    uint16_t count = 0;
    std::vector<std::string_view> strings;  // Utf8 entries; a null data() elsewhere
    std::vector<uint16_t> classNameIndex;   // Class entries, else 0
    std::vector<uint16_t> descriptorIndex;  // NameAndType entries, else 0

    // The Utf8 text at index i, or nothing when i holds none (or is out of range).
    const std::string_view* text(uint16_t i) const
    {
        return i < count && strings[i].data() != nullptr ? &strings[i] : nullptr;
    }

    // Copies the texts that are still views of the stream's buffer into
    // kept, so they survive its next refill.
    void keepTexts();

    TextArena kept;
    std::vector<uint16_t> unkept;  // indexes still viewing the stream's buffer
};

// Process-wide state of one run.
struct ScanState {
    std::string programName = "classreqs";
    std::optional<std::string> currentFile;   // "<stdin>" for standard input
    std::optional<std::string> currentClass;  // raw this_class name, until its file ends

    bool provides = false;
    bool requires_ = false;  // `requires` is a C++20 keyword
    bool vokformat = false;
    bool depsformat = false;
    bool keywords = false;
    bool starprov = false;

    std::optional<std::string> depsPrefix;  // "<formatted class>: " while a class is processed

    // Keyword values of the class being read.
    std::optional<std::string> version;
    std::optional<std::string> revision;
    std::optional<std::string> epoch;

    // The entries of the batch, each once; outputRepeats counts the entries
    // added again, so the batch still ends after MAX_OUTPUT_ENTRIES of them.
    std::vector<std::string> output;
    size_t outputRepeats = 0;
    // Open-addressed set over output: 0 is free, else the entry's index + 1
    // in the low half and its hash's high half above.
    std::vector<uint64_t> outputSlots;

    ConstantPool pool;  // of the class being read, reused by the next one
};

extern ScanState scan;
// Back to the state at program start (tests call this).
void classreqsResetState();

// Prints the help text on standard output and exits with status -1.
[[noreturn]] void printUsage();
// "Could not allocate memory" on standard error, exit status -1.
[[noreturn]] void outOfMemory();
// Writes the message, prefixed with the program, file and class names, on
// standard error and exits with status -1.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// fatalError for a message already made (it may hold NUL bytes).
[[noreturn]] void fatalText(std::string_view message);

// Reads size*count bytes in one piece into buffer; a short read is fatal.
void readOrDie(void* buffer, size_t size, size_t count, FILE* stream);
// Fatal unless value < count (0 is allowed: it means "none").
void checkPoolIndex(int entry, int value, int count);
// When text begins with keyword (given in lower case; the text's letters are
// compared in lower case), the rest of the text after it; else nothing.
std::optional<std::string_view> matchKeyword(std::string_view text, std::string_view keyword);
// Reads up to and including the next 0xCAFEBABE; 1 when found, 0 at end of
// input. A read error is fatal.
int findClassMagic(FILE* stream);

// Stores entry (behind the dependency prefix, if any), printing the list
// first when it is full.
void addOutput(std::string_view entry);
// Prints the list sorted byte-wise, each distinct entry once, and empties it.
void flushOutput();
// name up to stop ('\0': the end of the text; ';': the end of a descriptor
// name) with '/' turned into '.', in "java(...)" with vokformat; the star form
// gives the package followed by ".*". A missing ';' is fatal.
std::string formatClassName(std::string_view name, char stop, bool starForm);
// Adds every class named by an 'L...;' part of descriptor.
void addDescriptorClasses(std::string_view descriptor);
// Adds every class that the pool's Class and NameAndType entries name.
void emitRequires(const ConstantPool& pool);
// Adds what the class provides, with the version keywords of the class.
void emitProvides(std::string_view className);

// Reads versions, constant_pool_count and the pool entries (acting on
// keyword texts when asked to). Every fault in the pool is fatal.
void readConstantPool(FILE* stream, ConstantPool& pool);
// Reads access_flags and this_class; returns this class's raw name. The
// pool's texts stay valid (they may be copied out of the stream's buffer).
std::string readThisClass(FILE* stream, ConstantPool& pool);
void freeConstantPool(ConstantPool& pool);
// Reads one class that follows a magic and adds what it provides or requires.
void processClass(FILE* stream);

#endif
