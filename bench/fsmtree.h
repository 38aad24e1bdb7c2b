// Trees of files for the file state machine's benchmarks, and the package
// header that lists one.
#ifndef VOK_BENCH_FSMTREE_H
#define VOK_BENCH_FSMTREE_H

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/pkgdb.h"
#include "digest.h"
#include "header.h"
#include "runner.h"
#include "vokio.h"

namespace bench {

// The MD5 of a file as lowercase hexadecimal text.
inline std::string md5File(const std::string& path)
{
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    if (fd == nullptr || Ferror(fd))
        fail("cannot read " + path);
    DIGEST_CTX ctx = digestInit(DIGEST_MD5, 0);
    static std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = Fread(buf.data(), 1, buf.size(), fd)) > 0)
        digestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    Fclose(fd);
    void* hex = nullptr;
    digestFinal(ctx, &hex, nullptr, 1);
    std::string s = static_cast<const char*>(hex);
    free(hex);
    return s;
}

// A package header listing the tree below dir as "/" + relative paths;
// *bytes gets the bytes of its regular files.
inline Header* headerOfTree(const std::string& dir, double* bytes)
{
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        paths.push_back(e.path().lexically_relative(dir).string());
    std::sort(paths.begin(), paths.end());
    pkgdb::Package p;
    p.name = "bench";
    p.version = p.release = "1";
    *bytes = 0;
    for (const std::string& rel : paths) {
        std::string full = dir + "/" + rel;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0)
            fail("cannot stat " + full);
        p.files.push_back("/" + rel);
        p.fileModes.push_back(static_cast<int16_t>(st.st_mode));
        p.fileSizes.push_back(static_cast<int32_t>(st.st_size));
        p.fileMtimes.push_back(static_cast<int32_t>(st.st_mtime));
        p.fileMd5s.push_back(S_ISREG(st.st_mode) ? md5File(full) : "");
        if (S_ISREG(st.st_mode))
            *bytes += static_cast<double>(st.st_size);
    }
    return pkgdb::makeHeader(p);
}

// files small files of 64 to 4,063 bytes below dir, 100 to a directory.
inline void makeSmallTree(const std::string& dir, int files)
{
    const int perDir = 100;
    std::string block(4096, 'x');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    for (int i = 0; i < files; i++) {
        std::string sub = dir + "/d" + std::to_string(i / perDir);
        if (i % perDir == 0 && mkdir(sub.c_str(), 0755) != 0)
            fail("cannot make " + sub);
        FILE* f = fopen((sub + "/f" + std::to_string(i)).c_str(), "w");
        if (f == nullptr)
            fail("cannot write in " + sub);
        fwrite(block.data(), 1, 64 + static_cast<size_t>(i * 37) % 4000, f);
        fclose(f);
    }
}

}  // namespace bench

#endif
