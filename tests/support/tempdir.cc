// Temporary directories and small file helpers for the tests.
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Makes a uniquely named directory for a test, and writes and reads whole files for it. mkdtemp
// fills in the X's of the template in place, so path_ takes the finished name from the same
// string. Failures are recorded with ADD_FAILURE, which does not stop the test.
TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "voktest.XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

std::string TempDir::write(std::string_view name, std::string_view bytes) const
{
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << p;
    return p;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        ADD_FAILURE() << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string patternBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; i++) {
        // Unsigned arithmetic wraps, so a seed gives the same sequence on every run. The shift by
        // 27 leaves 0 to 31, added to 'a'.
        x = x * 1103515245u + 12345u;
        // Mostly text-like bytes with some noise, so compressors have work.
        s[i] = static_cast<char>((i % 61 == 0) ? (x >> 24) : ('a' + (x >> 27)));
    }
    return s;
}
