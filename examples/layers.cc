// Shows the I/O layers at work: copies a file into a gzip or bzip2 stream
// with an MD5 digest on the uncompressed bytes, reads it back the same way,
// and prints what each side saw.
//   layers <input> <output> [gzdio|bzdio]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vokio.h"
#include "vokio_internal.h"

namespace {

// Ends the MD5 digest that fdAddDigest attached to fd and returns it as hex text, empty when none
// came back. Call it after the last byte has passed and before Fclose, while the handle still
// exists.
std::string finishMd5(FD_t fd)
{
    void* hex = nullptr;
    fdFinishDigest(fd, DIGEST_MD5, &hex, nullptr, 1);
    std::string s = hex ? static_cast<char*>(hex) : "";
    free(hex);
    return s;
}

// Copies everything from `in` to `out` in 8 KiB blocks; -1 on a failure.
long long copyAll(FD_t in, FD_t out)
{
    char buf[8192];
    long long total = 0;
    for (;;) {
        ssize_t n = Fread(buf, 1, sizeof buf, in);
        if (n < 0 || Ferror(in))
            return -1;
        if (n == 0)
            return total;
        // With a null out the data is only drained, which still feeds the digest on in; a short
        // write counts as a failure.
        if (out != nullptr && Fwrite(buf, 1, static_cast<size_t>(n), out) != n)
            return -1;
        total += n;
    }
}

int fail(const char* what, const char* path, FD_t fd)
{
    fprintf(stderr, "layers: %s %s: %s\n", what, path, fd ? Fstrerror(fd) : Fstrerror(nullptr));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: layers <input> <output> [gzdio|bzdio]\n");
        return 2;
    }
    const char* input = argv[1];
    const char* output = argv[2];
    const std::string layer = argc > 3 ? argv[3] : "gzdio";
    // For "gzdio" this gives "w9.gzdio" to write and "r.gzdio" to read.
    const std::string wmode = "w9." + layer;
    const std::string rmode = "r." + layer;

    FD_t in = Fopen(input, "r.ufdio");
    if (in == nullptr || Ferror(in))
        return fail("cannot open", input, in);
    FD_t out = Fopen(output, wmode.c_str());
    if (out == nullptr || Ferror(out))
        return fail("cannot create", output, out);
    // Attached before the first byte moves, so that the digest covers the whole stream.
    fdAddDigest(out, DIGEST_MD5, 0);
    long long written = copyAll(in, out);
    std::string md5Written = finishMd5(out);
    Fclose(in);
    // Closing can still fail while buffered compressed data is flushed, so its result counts too.
    // As out may be gone by then, fail gets no handle.
    if (written < 0 || Fclose(out) != 0)
        return fail("cannot write", output, nullptr);

    FD_t back = Fopen(output, rmode.c_str());
    if (back == nullptr || Ferror(back))
        return fail("cannot open", output, back);
    fdAddDigest(back, DIGEST_MD5, 0);
    long long read = copyAll(back, nullptr);
    std::string md5Read = finishMd5(back);
    // back stays open up to here because fail takes the error text from it.
    if (read < 0)
        return fail("cannot read", output, back);
    Fclose(back);

    // Opened without the compression layer, so the size is that of the packed file.
    FD_t packed = Fopen(output, "r");
    long long stored = packed ? fdSize(packed) : -1;
    if (packed)
        Fclose(packed);

    printf("%-8s %12s %s\n", "", "bytes", "md5 of the uncompressed bytes");
    printf("%-8s %12lld %s\n", "written", written, md5Written.c_str());
    printf("%-8s %12lld %s\n", "read", read, md5Read.c_str());
    // 1000 bytes stored as 250 print 25.0%; an empty input prints 0.0 instead of dividing by zero.
    printf("%-8s %12lld (%s, %.1f%% of the input)\n", "stored", stored, layer.c_str(),
           written > 0 ? 100.0 * static_cast<double>(stored) / static_cast<double>(written) : 0.0);
    return (written == read && md5Written == md5Read) ? 0 : 1;
}
