// The FTP and HTTP clients over loopback against curl on the same server
// and file: RETR and GET of one large file; many small RETRs on one
// logged-in control connection against a new login for each.
//   net_bench [MiB] [small files]   (default 256, 500)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "net.h"
#include "runner.h"
#include "support/netserver.h"
#include "url.h"
#include "vokio.h"

namespace {

// Reads the URL to its end; the byte count it must give.
void readUrl(const std::string& url, int64_t expect)
{
    FD_t fd = Fopen(url.c_str(), "r.ufdio");
    if (fd == nullptr || Ferror(fd))
        bench::fail("cannot open " + url + ": " + (fd ? Fstrerror(fd) : "no descriptor"));
    static char buf[1 << 16];
    int64_t total = 0;
    ssize_t n;
    while ((n = Fread(buf, 1, sizeof buf, fd)) > 0)
        total += n;
    if (n < 0 || Fclose(fd) != 0 || total != expect)
        bench::fail("short or failed transfer of " + url);
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    const int smalls = argc > 2 ? atoi(argv[2]) : 500;
    setenv("VOK_SOURCE_DIR", VOK_SOURCE_DIR, 0);
    bench::Scratch scratch;
    const std::string big = scratch.file("big");
    bench::makeFile(big, mib);
    const int64_t bigBytes = static_cast<int64_t>(mib) << 20;
    const std::string small(1024, 's');
    for (int i = 1; i <= smalls; i++) {
        FILE* f = fopen(scratch.file("small" + std::to_string(i)).c_str(), "wb");
        if (f == nullptr || fwrite(small.data(), 1, small.size(), f) != small.size() || fclose(f) != 0)
            bench::fail("cannot write the small files");
    }

    PyServer ftp("ftpserver.py", {scratch.dir, "bench", "bench"});
    PyServer http("httpserver.py", {scratch.dir, scratch.file("http.log")});
    if (!ftp.ok() || !http.ok())
        bench::fail("a server did not start");
    const std::string ftpBase = "ftp://bench:bench@127.0.0.1:" + std::to_string(ftp.port());
    const std::string httpBase = "http://127.0.0.1:" + std::to_string(http.port());

    bench::Options options;
    options.bytes = static_cast<double>(bigBytes);
    options.warm = {big};
    const std::string size = std::to_string(mib) + " MiB";
    bench::compare("RETR of " + size, {"Fopen+Fread ftp://", [&] { readUrl(ftpBase + "/big", bigBytes); }},
                   {"curl ftp://", bench::command("curl -s -o /dev/null '" + ftpBase + "/big'")}, options);
    bench::compare("GET of " + size, {"Fopen+Fread http://", [&] { readUrl(httpBase + "/big", bigBytes); }},
                   {"curl http://", bench::command("curl -s -o /dev/null '" + httpBase + "/big'")}, options);

    bench::Options few;
    few.bytes = static_cast<double>(smalls) * 1024;
    const std::string count = std::to_string(smalls);
    // curl gives no fair side here: against this server it waits about a
    // quarter of a second between the files of one invocation. The side to
    // beat is the same client logging in anew for every file.
    bench::compare(count + " RETRs of 1 KiB",
                   {"one control connection",
                    [&] {
                        for (int i = 1; i <= smalls; i++)
                            readUrl(ftpBase + "/small" + std::to_string(i), 1024);
                    }},
                   {"a new login per file",
                    [&] {
                        for (int i = 1; i <= smalls; i++) {
                            readUrl(ftpBase + "/small" + std::to_string(i), 1024);
                            urlFreeCache();
                        }
                    }},
                   few);
    urlFreeCache();
    return 0;
}
