// The query-format parser: literals with backslash escapes, tag references,
// arrays and conditions, with names resolved to tags or computed tags.
#include <cstring>
#include <string>

#include "i18n.h"
#include "qfmt_internal.h"
#include "vokutil.h"

namespace {

// Parses a format string by recursive descent into a tree of tokens, without looking at a header.
// qfmtParse starts list on the whole text; list passes '%' to reference or condition and '[' to
// nested, which runs list again on the inside. They share the cursor p_, and on success leave it
// just past what they took. The first failure stores its message and returns false, which the
// callers pass straight up. The extension list must come from extensionList and be the one the
// expansion sizes its cache by, since resolve stores positions in it as cell numbers.
constexpr char TAG_PREFIX[] = "VOKTAG_";
constexpr size_t TAG_PREFIX_LEN = sizeof(TAG_PREFIX) - 1;

// A character without a special meaning stands for itself, so an escaped '%', '[' or '}' becomes
// plain text instead of opening or closing something.
char escapedChar(char c)
{
    switch (c) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    default:
        return c;
    }
}

class Parser {
public:
    // The text, the tag table and the extension list are referred to, not copied, so they must
    // outlive the parser.
    Parser(std::string_view text, const TagTableEntry* tags,
           const std::vector<const FormatExtension*>& extensions)
        : p_(text.data()), end_(text.data() + text.size()), tags_(tags), extensions_(extensions)
    {
    }

    // Parses up to the terminator ('\0' for the whole text, ']' for an
    // array, '}' for a condition branch) and steps past it.
    bool list(std::vector<Token>* out, char terminator);

    // Meaningful only after list returned false; the message is untranslated, and headerSprintf
    // translates it.
    const char* error = nullptr;

private:
    bool fail(const char* message)
    {
        error = message;
        return false;
    }
    bool reference(std::vector<Token>* out);
    bool condition(std::vector<Token>* out);
    bool branch(std::vector<Token>* out, const char* noBrace);
    bool nested(std::vector<Token>* out, char terminator);
    bool resolve(std::string_view name, TagReference* ref) const;

    const char* p_;
    int depth_ = 0;
    const char* end_;
    const TagTableEntry* tags_;
    const std::vector<const FormatExtension*>& extensions_;
};

bool Parser::list(std::vector<Token>* out, char terminator)
{
    std::string literal;
    // Turns the characters collected so far into one token. It has to run before another token is
    // pushed and before list succeeds, or the text would land behind the tag that follows it or be
    // lost. The clear is needed because a moved-from string has no guaranteed content.
    auto flush = [&] {
        if (!literal.empty()) {
            Token t;
            t.text = std::move(literal);
            out->push_back(std::move(t));
            literal.clear();
        }
    };
    while (p_ < end_) {
        char c = *p_;
        // Tested before the single '%', so that "%%" gives one percent sign and opens no
        // reference. A '%' as the last character goes on to reference, which fails for want of a
        // '{'.
        if (c == '%' && p_ + 1 < end_ && p_[1] == '%') {
            literal += '%';
            p_ += 2;
        } else if (c == '%') {
            flush();
            bool ok = p_ + 1 < end_ && p_[1] == '|' ? condition(out) : reference(out);
            if (!ok)
                return false;
        } else if (c == '[') {
            flush();
            p_++;
            Token t;
            t.kind = TokenKind::ARRAY;
            if (!nested(&t.body, ']'))
                return false;
            out->push_back(std::move(t));
        } else if (c == ']' || c == '}') {
            // At the top level the terminator is '\0', so a bare bracket is an error there, as is
            // the wrong one inside, such as "[a}".
            if (c != terminator)
                return fail(c == ']' ? N_("unexpected ]") : N_("unexpected }"));
            flush();
            p_++;
            return true;
        } else if (c == '\\') {
            p_++;
            // A backslash at the very end stands for itself.
            literal += p_ < end_ ? escapedChar(*p_++) : '\\';
        } else {
            literal += c;
            p_++;
        }
    }
    flush();
    // Running out of text is a success only at the top level.
    if (terminator == ']')
        return fail(N_("] expected at end of array"));
    if (terminator == '}')
        return fail(N_("} expected in expression"));
    return true;
}

// Arrays and branches inside each other; the depth is bounded so that no
// text can exhaust the stack of the parser or of the expansion.
bool Parser::nested(std::vector<Token>* out, char terminator)
{
    // With 256 arrays and branches open, the next one fails here before list recurses again.
    if (depth_ == QFMT_MAX_NESTING)
        return fail(N_("query format nested too deeply"));
    depth_++;
    bool ok = list(out, terminator);
    depth_--;
    return ok;
}

bool Parser::reference(std::vector<Token>* out)
{
    const char* open = p_ + 1;
    // Stopping at '%' as well keeps a stray percent sign from taking the brace of a later
    // reference: "%5 %{X}" fails at its first '%'.
    while (open < end_ && *open != '{' && *open != '%')
        open++;
    if (open == end_ || *open == '%')
        return fail(N_("missing { after %"));

    Token t;
    t.kind = TokenKind::TAG;
    std::string_view flags(p_ + 1, static_cast<size_t>(open - (p_ + 1)));
    switch (parsePrintfFlags(flags, &t.ref.flags, &t.ref.pad)) {
    case FlagsResult::OK:
        break;
    case FlagsResult::BAD:
        return fail(N_("invalid printf flags after %"));
    case FlagsResult::TOO_WIDE:
        return fail(N_("field width or precision too large"));
    }
    // The flags are kept in both forms: format functions receive this text, the default formatting
    // uses the parsed struct.
    t.ref.printfPrefix = "%";
    t.ref.printfPrefix += flags;

    const char* start = open + 1;
    const char* close = start;
    while (close < end_ && *close != '}')
        close++;
    if (close == end_)
        return fail(N_("missing } after %{"));

    // One marker is taken at most; a second one stays part of the name and is looked up with it.
    if (start < close && (*start == '=' || *start == '#')) {
        t.ref.justOne = *start == '=';
        t.ref.arrayCount = *start == '#';
        start++;
    }
    std::string_view body(start, static_cast<size_t>(close - start));
    std::string_view name = body;
    // Only the first colon splits: "X:hex" is the name "X" with the format "hex", and "X:a:b" asks
    // for a format called "a:b".
    size_t colon = body.find(':');
    std::string formatName;
    if (colon != std::string_view::npos) {
        name = body.substr(0, colon);
        formatName = body.substr(colon + 1);
        if (formatName.empty())
            return fail(N_("empty tag format"));
    }
    if (name.empty())
        return fail(N_("empty tag name"));
    if (!resolve(name, &t.ref))
        return fail(N_("unknown tag"));
    if (!formatName.empty()) {
        // The first match in search order wins, so a table ahead of a chain entry can replace a
        // format of the table behind it. A name that matches nothing is no error: format stays
        // null and the value is printed in the default way.
        for (const FormatExtension* e : extensions_) {
            if (e->type == FORMAT_EXT_FORMAT && e->name != nullptr && formatName == e->name) {
                t.ref.format = e->u.formatFunction;
                break;
            }
        }
    }
    p_ = close + 1;
    out->push_back(std::move(t));
    return true;
}

// A '{', a token list and its '}', which may not end the text.
bool Parser::branch(std::vector<Token>* out, const char* noBrace)
{
    if (p_ == end_ || *p_ != '{')
        return fail(noBrace);
    p_++;
    if (!nested(out, '}'))
        return false;
    // A ':' or '|' must still follow a branch. This check is also what lets condition read *p_
    // afterwards without testing for the end.
    if (p_ == end_)
        return fail(N_("} expected in expression"));
    return true;
}

// Takes the form "%|X?{yes}:{no}|", in which ":{no}" may be left out; p_ stands on the '%' at
// entry.
bool Parser::condition(std::vector<Token>* out)
{
    const char* start = p_ + 2;
    const char* question = start;
    while (question < end_ && *question != '?')
        question++;
    if (question == end_)
        return fail(N_("? expected in expression"));

    Token t;
    t.kind = TokenKind::CONDITION;
    // Unlike in a reference, an unknown name is accepted: known stays false and the expansion
    // takes the else-branch. Everything up to the '?' is the name, with no markers or format split
    // off.
    t.known = resolve(std::string_view(start, static_cast<size_t>(question - start)), &t.ref);
    p_ = question + 1;
    if (!branch(&t.body, N_("{ expected after ? in expression")))
        return false;
    if (*p_ == ':') {
        p_++;
        if (!branch(&t.orElse, N_("{ expected after : in expression")))
            return false;
        if (*p_ != '|')
            return fail(N_("| expected at end of expression"));
    } else if (*p_ != '|') {
        return fail(N_(": expected following ? subexpression"));
    }
    p_++;
    out->push_back(std::move(t));
    return true;
}

// Computed tags first, then the table; both compared ignoring the case of
// 'A' to 'Z' against the name with its "VOKTAG_" prefix.
bool Parser::resolve(std::string_view name, TagReference* ref) const
{
    std::string full(name);
    if (name.substr(0, TAG_PREFIX_LEN) != TAG_PREFIX)
        full.insert(0, TAG_PREFIX);

    for (size_t i = 0; i < extensions_.size(); i++) {
        const FormatExtension* e = extensions_[i];
        if (e->type == FORMAT_EXT_TAG && e->name != nullptr &&
            asciiStrCaseCmp(e->name, full.c_str()) == 0) {
            ref->function = e->u.tagFunction;
            // The position counts format and chain entries too, in step with the cells of the
            // expansion.
            ref->cell = static_cast<int>(i);
            return true;
        }
    }
    for (const TagTableEntry* t = tags_; t != nullptr && t->name != nullptr; t++) {
        if (asciiStrCaseCmp(t->name, full.c_str()) == 0) {
            ref->tag = t->val;
            return true;
        }
    }
    return false;
}

}  // namespace

// Puts the linked tables into one list. A chain entry is added and then followed, so entries after
// it in its own table are not reached. A null start gives an empty list, which leaves no named
// formats or computed tags.
std::vector<const FormatExtension*> extensionList(const FormatExtension* first)
{
    std::vector<const FormatExtension*> list;
    const FormatExtension* e = first;
    while (e != nullptr && e->type != FORMAT_EXT_END) {
        list.push_back(e);
        e = e->type == FORMAT_EXT_CHAIN ? e->u.more : e + 1;
    }
    return list;
}

const char* qfmtParse(std::string_view format, const TagTableEntry* tags,
                      const std::vector<const FormatExtension*>& extensions,
                      std::vector<Token>* tokens)
{
    Parser parser(format, tags, extensions);
    // After a failure the token list may hold what was parsed before the error. The message is a
    // string literal, so it stays valid once the parser is gone.
    if (!parser.list(tokens, '\0'))
        return parser.error;
    return nullptr;
}
