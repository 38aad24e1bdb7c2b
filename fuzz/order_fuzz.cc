// Headers from arbitrary blobs as the packages of a transaction without a
// database: the dependency check runs, its problems print, and the
// ordering runs twice. A sort that succeeds must place every step once and
// keep each erasure after the install that caused it; a second sort must
// give the same order.
//
// Input: one byte whose bits send the packages in turn to the available
// list instead, then header blobs one after the other (each as long as its
// two counts say; the last one padded with zeros).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "depends.h"
#include "header.h"
#include "problems.h"

namespace {

uint32_t get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr int kMaxPackages = 12;

std::vector<TransactionElement> orderOf(const TransactionSet* ts)
{
    return std::vector<TransactionElement>(ts->order, ts->order + ts->orderCount);
}

// An empty order has no data to compare (memcmp must not see NULL).
bool sameOrder(const std::vector<TransactionElement>& a, const std::vector<TransactionElement>& b)
{
    return a.size() == b.size() &&
           (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(TransactionElement)) == 0);
}

void checkOrder(const TransactionSet* ts, const std::vector<TransactionElement>& before)
{
    if (ts->orderCount != static_cast<int32_t>(before.size()))
        abort();
    std::vector<int> placed(static_cast<size_t>(ts->added.count), 0);
    for (int32_t i = 0; i < ts->orderCount; i++) {
        const TransactionElement& e = ts->order[i];
        if (e.type == TR_ADDED) {
            if (e.which < 0 || e.which >= ts->added.count || placed[static_cast<size_t>(e.which)]++)
                abort();
        } else if (e.causedBy >= 0 && (i == 0 || (ts->order[i - 1].which != e.causedBy &&
                                                  ts->order[i - 1].causedBy != e.causedBy))) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t available = data[0];
    size_t at = 1;
    std::vector<Header*> headers;
    while (at + 8 <= size && headers.size() < kMaxPackages) {
        uint32_t entries = get32(data + at), dataSize = get32(data + at + 4);
        if (entries >= HEADER_MAX_ENTRIES || dataSize >= HEADER_MAX_DATA)
            break;
        size_t need = 8 + 16 * size_t{entries} + dataSize;
        if (need > size - at + 65536)
            break;
        std::vector<uint8_t> blob(data + at, data + std::min(size, at + need));
        blob.resize(need);
        if (Header* h = hdrCopyLoad(blob.data()))
            headers.push_back(h);
        at += need;
    }

    TransactionSet* ts = voktransNew(nullptr, "/");
    for (size_t i = 0; i < headers.size(); i++) {
        if (available & (1u << (i % 8)))
            voktransAddAvailable(ts, headers[i], headers[i]);
        else
            voktransAddInstall(ts, headers[i], nullptr, headers[i], 0, nullptr);
        hdrFree(headers[i]);
    }

    DependencyProblem* problems = nullptr;
    int count = 0;
    if (vokdepCheckTransaction(ts, &problems, &count) == 0) {
        FILE* sink = fopen("/dev/null", "w");
        vokPrintDependencyProblems(sink, problems, count);
        fclose(sink);
    }
    vokdepFreeProblems(problems, count);

    std::vector<TransactionElement> before = orderOf(ts);
    int rc = vokdepSortTransaction(ts);
    if (rc == 0) {
        checkOrder(ts, before);
        std::vector<TransactionElement> first = orderOf(ts);
        if (vokdepSortTransaction(ts) != 0)
            abort();
        if (!sameOrder(first, orderOf(ts)))
            abort();
    } else if (!sameOrder(before, orderOf(ts))) {
        abort();
    }
    voktransFree(ts);
    return 0;
}
