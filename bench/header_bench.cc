// Loading a package header, getting every entry and unloading it again,
// against a plain copy of the same blob as the limit, over headers of
// 5,000 to 80,000 files: the rate staying flat shows the cost is linear in
// the number of entries.
//   header_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "header.h"
#include "micro.h"

namespace {

// The blob of a header listing `files` files, about 160 bytes a file.
struct Blob {
    // Comes from hdrUnload. The blobs stay in the static map of blobFor for the whole process, so
    // nothing here frees them.
    void* data = nullptr;
    size_t size = 0;
};

// Builds the array of C string pointers that a string array entry takes. The pointers borrow from
// strings, and the array itself ends with this call.
void addStrings(Header* h, int32_t tag, const std::vector<std::string>& strings)
{
    std::vector<const char*> ptrs;
    for (const std::string& s : strings)
        ptrs.push_back(s.c_str());
    hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, ptrs.data(), static_cast<int32_t>(ptrs.size()));
}

// Fills one header with parallel arrays, one element per file, then flattens it and works out the
// length of the result from its first eight bytes.
Blob makeBlob(int files)
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "bench", 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1.0", 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, "1", 1);
    std::vector<std::string> base, dirs, md5s, users, links, oldNames;
    std::vector<int32_t> ints, dirIndexes;
    std::vector<int16_t> modes;
    for (int d = 0; d < 100; d++)
        dirs.push_back("/usr/share/bench/directory-" + std::to_string(d) + "/");
    char buf[64];
    for (int i = 0; i < files; i++) {
        snprintf(buf, sizeof buf, "a-rather-long-file-name-%06d.txt", i);
        base.push_back(buf);
        // The full name repeats what the base name and directory index say separately, so the two
        // forms agree: file 123 lies in directory-23 and gets index 23.
        oldNames.push_back(dirs[static_cast<size_t>(i % 100)] + buf);
        // Four groups of eight hexadecimal digits give the 32 characters of an MD5 text without
        // hashing anything; with the terminator they take 33 of the 64 bytes in buf.
        snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i, i * 7, i * 13, i * 31);
        md5s.push_back(buf);
        users.push_back("root");
        links.push_back("");
        ints.push_back(i);
        dirIndexes.push_back(i % 100);
        // The mode of a regular file, 33188 in decimal, does not fit a signed 16-bit value and is
        // stored as 33188 - 65536 = -32348, with the same bits.
        modes.push_back(static_cast<int16_t>(0100644));
    }
    addStrings(h, VOKTAG_OLDFILENAMES, oldNames);
    // One array serves all six tags, since only the type and the number of values matter here.
    for (int32_t tag : {VOKTAG_FILESIZES, VOKTAG_FILEMTIMES, VOKTAG_FILEFLAGS,
                        VOKTAG_FILEVERIFYFLAGS, VOKTAG_FILEDEVICES, VOKTAG_FILEINODES})
        hdrAddEntry(h, tag, VOK_INT32_TYPE, ints.data(), files);
    hdrAddEntry(h, VOKTAG_FILEMODES, VOK_INT16_TYPE, modes.data(), files);
    hdrAddEntry(h, VOKTAG_FILERDEVS, VOK_INT16_TYPE, modes.data(), files);
    addStrings(h, VOKTAG_FILEMD5S, md5s);
    addStrings(h, VOKTAG_FILELINKTOS, links);
    addStrings(h, VOKTAG_FILEUSERNAME, users);
    addStrings(h, VOKTAG_FILEGROUPNAME, users);
    addStrings(h, VOKTAG_FILELANGS, links);
    hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, dirIndexes.data(), files);
    addStrings(h, VOKTAG_BASENAMES, base);
    addStrings(h, VOKTAG_DIRNAMES, dirs);
    // Written once, as a package's header is: a region.
    Header* loaded = hdrReload(h, VOKTAG_HEADERIMMUTABLE);
    Blob b;
    b.data = hdrUnload(loaded);
    hdrFree(loaded);
    const unsigned char* p = static_cast<const unsigned char*>(b.data);
    // Reads a 32-bit big-endian number. Widening to size_t before the shift keeps a top byte of
    // 128 or more from overflowing int.
    auto get = [&](int at) {
        return (size_t{p[at]} << 24) | (size_t{p[at + 1]} << 16) | (size_t{p[at + 2]} << 8) | p[at + 3];
    };
    // Two counts of four bytes each, then 16 bytes for each index entry, then the data. With 20
    // entries and 1000 data bytes that is 8 + 320 + 1000 = 1328.
    b.size = 8 + 16 * get(0) + get(4);
    return b;
}

const Blob& blobFor(int files)
{
    // Building a blob is slow, so each file count is built once and shared by both benchmarks. Map
    // elements do not move on insertion, so references handed out earlier stay valid.
    static std::map<int, Blob> blobs;
    auto it = blobs.find(files);
    if (it == blobs.end())
        it = blobs.emplace(files, makeBlob(files)).first;
    return it->second;
}

void BM_LoadGetUnload(benchmark::State& state)
{
    // Fetched before the loop, so building the blob is not timed.
    const Blob& b = blobFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Header* h = hdrCopyLoad(b.data);
        HeaderIterator* hi = hdrInitIterator(h);
        int32_t tag, type, count;
        const void* data;
        // Each value is released with the type it was returned with, and the iterator goes before
        // the header it walks.
        while (hdrNextIterator(hi, &tag, &type, &data, &count)) {
            benchmark::DoNotOptimize(data);
            hdrFreeData(data, type);
        }
        hdrFreeIterator(hi);
        void* out = hdrUnload(h);
        benchmark::DoNotOptimize(out);
        free(out);
        hdrFree(h);
    }
    // Counts the blob once per iteration, as BM_CopyBlob does, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size));
    state.counters["files"] = static_cast<double>(state.range(0));
    state.counters["blob_bytes"] = static_cast<double>(b.size);
}

// The limit: the same bytes copied into a fresh block once.
void BM_CopyBlob(benchmark::State& state)
{
    const Blob& b = blobFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        void* copy = malloc(b.size);
        memcpy(copy, b.data, b.size);
        benchmark::DoNotOptimize(copy);
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
        free(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size));
    state.counters["files"] = static_cast<double>(state.range(0));
}

// Both benchmarks take the same file counts, so each load has a copy of the same blob to compare
// with.
BENCHMARK(BM_LoadGetUnload)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBlob)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::microMain(argc, argv, {});
}
