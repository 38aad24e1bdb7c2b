// A temporary directory for one test, removed with everything in it.
#ifndef VOK_TESTS_SUPPORT_TEMPDIR_H
#define VOK_TESTS_SUPPORT_TEMPDIR_H

#include <string>
#include <string_view>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(std::string_view name) const;
    // Writes bytes to name and returns its full path.
    std::string write(std::string_view name, std::string_view bytes) const;

private:
    std::string path_;
};

// Whole content of a file; fails the test when it cannot be read.
std::string readFile(const std::string& path);
// Bytes 0..n-1 in a repeatable pattern that does not compress to nothing.
std::string patternBytes(size_t n, unsigned seed = 1);

#endif
