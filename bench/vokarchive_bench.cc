// vokarchive on a package with a large payload, against dd bs=1k copying
// the same payload bytes to the same kind of output (a regular file, a
// pipe, /dev/null): the floor under the tool's 1 KiB reads and writes. To a
// file also against a plain in-process loop of 1 KiB read/write calls, tail
// -c +N and cat over the same file.
//   vokarchive_bench [payload MiB]   (default 256)
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bench_util.h"
#include "header.h"
#include "lead.h"
#include "runner.h"
#include "signature.h"
#include "vokio.h"

namespace {

// Writes lead, signature and main header with the library's writers, then
// appends the payload file; returns where the payload starts.
off_t makePackage(const std::string& path, const std::string& payload, size_t payloadBytes)
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "big", 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1.0", 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, "1", 1);
    hdrAddEntry(h, VOKTAG_PAYLOADFORMAT, VOK_STRING_TYPE, "cpio", 1);
    h = hdrReload(h, VOKTAG_HEADERIMMUTABLE);
    Header* sig = vokNewSignature();
    int32_t size = static_cast<int32_t>(hdrSizeOnDisk(h, HDR_MAGIC_YES) + payloadBytes);
    hdrAddEntry(sig, VOKSIGTAG_SIZE, VOK_INT32_TYPE, &size, 1);
    sig = hdrReload(sig, VOKTAG_HEADERSIGNATURES);

    Lead lead{};
    lead.major = 3;
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    snprintf(lead.name, sizeof lead.name, "big-1.0-1");
    FD_t fd = Fopen(path.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd) || vokWriteLead(fd, &lead) != 0 || vokWriteSignature(fd, sig) != 0 ||
        hdrWrite(fd, h, HDR_MAGIC_YES) != 0)
        bench::fail("cannot write " + path);
    Fclose(fd);
    hdrFree(h);
    vokFreeSignature(sig);
    int in = open(path.c_str(), O_RDONLY);
    off_t start = lseek(in, 0, SEEK_END);
    close(in);
    bench::command("cat '" + payload + "' >> '" + path + "'")();
    return start;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    bench::Scratch scratch;
    const std::string payload = scratch.file("payload");
    const std::string pkg = scratch.file("pkg");
    const std::string out = scratch.file("out");
    bench::makeFile(payload, mib);
    const off_t start = makePackage(pkg, payload, mib << 20);
    constexpr size_t kBlock = 1024;

    const std::string vokarchive = std::string("'") + VOKARCHIVE_BIN + "' '" + pkg + "'";
    const std::string dd = "dd bs=1k status=none if='" + payload + "'";
    // Each kind of output around a copy's command. A copy that fails before
    // the pipe's reader ends takes the shell with it, so that the run fails.
    struct Output {
        const char* name;
        std::string before, after;
        std::string around(const std::string& command) const { return before + command + after; }
    };
    const Output outputs[] = {
        {"a regular file", "", " > '" + out + "'"},
        {"a pipe", "{ ", " || kill $$; } | cat > /dev/null"},
        {"/dev/null", "", " > /dev/null"},
    };
    const bench::Side tool{"vokarchive", bench::command(outputs[0].around(vokarchive))};
    const bench::Side loop{"read/write 1 KiB from the payload", [&] {
        int in = open(pkg.c_str(), O_RDONLY);
        int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || to < 0 || lseek(in, start, SEEK_SET) != start)
            bench::fail("open failed");
        char buf[kBlock];
        ssize_t n;
        while ((n = read(in, buf, kBlock)) > 0)
            if (write(to, buf, static_cast<size_t>(n)) != n)
                bench::fail("write failed");
        if (n < 0)
            bench::fail("read failed");
        close(in);
        close(to);
    }};
    const bench::Side tail{"tail -c +N", bench::command("tail -c +" + std::to_string(start + 1) + " '" + pkg +
                                                        "' > '" + out + "'")};
    const bench::Side cat{"cat", bench::command("cat '" + pkg + "' > '" + out + "'")};

    bench::Options options;
    options.bytes = static_cast<double>(mib << 20);
    options.warm = {pkg, payload};
    const std::string title = "payload of " + std::to_string(mib) + " MiB";
    for (const Output& o : outputs) {
        const bench::Side ours{"vokarchive", bench::command(o.around(vokarchive))};
        const bench::Side peer{"dd bs=1k", bench::command(o.around(dd))};
        bench::compare(title + " to " + o.name, ours, peer, options);
    }
    options.warm = {pkg};
    bench::compare(title + " to a regular file", tool, loop, options);
    bench::compare(title + " to a regular file", tool, tail, options);
    bench::compare(title + " to a regular file", tool, cat, options);
    return 0;
}
