// A fresh temporary root for the fuzz targets that install, with a
// sentinel directory beside it that no run may touch, and its removal.
#ifndef VOK_FUZZ_FUZZROOT_H
#define VOK_FUZZ_FUZZROOT_H

#include <dirent.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzroot {

// Whether the directory holds exactly the names given.
inline bool holdsOnly(const std::string& dir, const std::vector<std::string>& names)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    size_t found = 0;
    bool other = false;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        bool known = false;
        for (const std::string& want : names)
            known = known || want == n;
        found += known;
        other = other || !known;
    }
    closedir(d);
    return !other && found == names.size();
}

// outer/root and the empty outer/sentinel, made by the constructor; the
// destructor aborts when anything but those two is beside the root or in
// the sentinel, then removes the lot.
class Root {
public:
    explicit Root(const char* name)
    {
        outer_ = std::string("/tmp/vok-") + name + ".XXXXXX";
        if (mkdtemp(outer_.data()) == nullptr)
            abort();
        root = outer_ + "/root";
        sentinel = outer_ + "/sentinel";
        mkdir(root.c_str(), 0755);
        mkdir(sentinel.c_str(), 0755);
        name_ = name;
    }
    ~Root()
    {
        if (!holdsOnly(outer_, {"root", "sentinel"}) || !holdsOnly(sentinel, {})) {
            fprintf(stderr, "%s: the install reached outside its root %s\n", name_.c_str(), outer_.c_str());
            abort();
        }
        nftw(outer_.c_str(), openUp, 16, FTW_PHYS);
        nftw(outer_.c_str(), removeOne, 16, FTW_PHYS | FTW_DEPTH);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    std::string root, sentinel;

private:
    static int openUp(const char* path, const struct stat*, int type, struct FTW*)
    {
        if (type == FTW_D || type == FTW_DNR)
            chmod(path, 0700);
        return 0;
    }
    static int removeOne(const char* path, const struct stat*, int, struct FTW*)
    {
        remove(path);
        return 0;
    }
    std::string outer_, name_;
};

// The bytes in an anonymous file, and a path the I/O library opens it by;
// *fdno is -1 when it could not be made (the caller closes it otherwise).
inline std::string asFile(const uint8_t* data, size_t size, int* fdno)
{
    *fdno = memfd_create("fuzz", 0);
    for (size_t off = 0; *fdno >= 0 && off < size;) {
        ssize_t n = write(*fdno, data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(*fdno);
}

}  // namespace fuzzroot

#endif
