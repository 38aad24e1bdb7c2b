// Version comparison and range overlap on two arbitrary texts: a text
// equals itself; swapping the texts flips the sign, except that both ways
// give -1 exactly where a segment is missing or of the other kind, as a
// model built on the texts' segment lists says; a range overlaps itself,
// and the overlap test is symmetric unless just one side has an epoch or
// two of the parts compared are each older than the other.
//
// Input: the flags of range A, the flags of range B, then text A, a NUL,
// text B.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "depends.h"
#include "vercmp.h"

namespace {

struct Segment {
    bool numeric;
    std::string_view text;
};

struct Segments {
    std::vector<Segment> list;
    bool trailing;  // characters (separators) after the last segment
};

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

bool letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Segments segmentsOf(std::string_view s)
{
    Segments out{{}, false};
    size_t i = 0, end = 0;
    while (i < s.size()) {
        if (!digit(s[i]) && !letter(s[i])) {
            i++;
            continue;
        }
        bool numeric = digit(s[i]);
        size_t j = i;
        while (j < s.size() && (numeric ? digit(s[j]) : letter(s[j])))
            j++;
        out.list.push_back({numeric, s.substr(i, j - i)});
        i = end = j;
    }
    out.trailing = end < s.size();
    return out;
}

int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

int compareSegment(const Segment& a, const Segment& b)
{
    std::string_view x = a.text, y = b.text;
    if (a.numeric) {
        while (!x.empty() && x[0] == '0')
            x.remove_prefix(1);
        while (!y.empty() && y[0] == '0')
            y.remove_prefix(1);
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
    }
    return sign(x.compare(y));
}

// The expected sign, and whether it came from a segment that is missing or
// of the other kind (the one case in which both orders give -1).
int model(std::string_view a, std::string_view b, bool* missing)
{
    *missing = false;
    if (a == b)
        return 0;
    if (a.empty() || b.empty())
        return a.empty() ? -1 : 1;
    Segments sa = segmentsOf(a), sb = segmentsOf(b);
    for (size_t k = 0;; k++) {
        bool endA = k >= sa.list.size(), endB = k >= sb.list.size();
        if (!endA && !endB) {
            if (sa.list[k].numeric != sb.list[k].numeric) {
                *missing = true;
                return -1;
            }
            if (int c = compareSegment(sa.list[k], sb.list[k]))
                return c;
            continue;
        }
        if (endA && endB) {
            if (sa.trailing && sb.trailing) {
                *missing = true;
                return -1;
            }
            return sa.trailing ? 1 : sb.trailing ? -1 : 0;
        }
        if (endA) {
            *missing = sa.trailing;
            return -1;
        }
        *missing = sb.trailing;
        return sb.trailing ? -1 : 1;
    }
}

// Whether the overlap test of a and b is symmetric: just one epoch is
// taken as the other's or as older, and a comparison of two parts that
// gives -1 both ways makes either order the older one.
bool symmetricRanges(const std::string& a, const std::string& b)
{
    std::string x = a, y = b;
    const char *ex, *vx, *rx, *ey, *vy, *ry;
    splitVersion(x.data(), &ex, &vx, &rx);
    splitVersion(y.data(), &ey, &vy, &ry);
    if ((ex == nullptr) != (ey == nullptr))
        return false;
    bool missing = false;
    auto oneWay = [&](const char* p, const char* q) {
        if (p && q) {
            model(p, q, &missing);
            if (missing)
                return false;
            model(q, p, &missing);
            return !missing;
        }
        return true;
    };
    return oneWay(ex, ey) && oneWay(vx, vy) && oneWay(rx, ry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int32_t flagsA = data[0] & 0x4e, flagsB = data[1] & 0x4e;
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t nul = rest.find('\0');
    std::string a = rest.substr(0, nul);
    std::string b = nul == std::string::npos ? "" : rest.substr(nul + 1);
    b = b.c_str();

    if (vokVersionCompare(a.c_str(), a.c_str()) != 0 || vokVersionCompare(b.c_str(), b.c_str()) != 0)
        abort();
    int ab = sign(vokVersionCompare(a.c_str(), b.c_str()));
    int ba = sign(vokVersionCompare(b.c_str(), a.c_str()));
    bool missingAB = false, missingBA = false;
    if (ab != model(a, b, &missingAB) || ba != model(b, a, &missingBA))
        abort();
    if (ab != -ba && !(ab == -1 && ba == -1 && missingAB && missingBA))
        abort();

    if (vokDepRangesOverlap("n", a.c_str(), flagsA, "n", a.c_str(), flagsA) != 1)
        abort();
    int overlapAB = vokDepRangesOverlap("n", a.c_str(), flagsA, "n", b.c_str(), flagsB);
    int overlapBA = vokDepRangesOverlap("n", b.c_str(), flagsB, "n", a.c_str(), flagsA);
    if ((overlapAB != 0 && overlapAB != 1) || (symmetricRanges(a, b) && overlapAB != overlapBA))
        abort();
    if (vokDepRangesOverlap("n", a.c_str(), flagsA, "m", b.c_str(), flagsB) != 0)
        abort();
    return 0;
}
