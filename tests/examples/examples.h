// The example programs as the tests run them: a sample tree of every kind
// of file a package carries, packed by mkpackage, and the parts of a
// package file the tests look at.
#ifndef VOK_TESTS_EXAMPLES_EXAMPLES_H
#define VOK_TESTS_EXAMPLES_EXAMPLES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "header.h"
#include "package.h"
#include "support/program.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokio.h"

namespace examples {

// Makes, below dir/tree, a tree with directories, an executable, a hard
// link to it, a symbolic link, an empty file, a config file of mode 0640
// and a FIFO, all with fixed times. Its path.
inline std::string makeTree(const TempDir& dir)
{
    const std::string tree = dir.file("tree");
    RunResult r = runCommand(
        "mkdir -p " + shellQuote(tree) + " && cd " + shellQuote(tree) +
        " && mkdir -p usr/bin usr/share/doc/hello etc"
        " && printf '#!/bin/sh\\necho hello\\n' > usr/bin/hello && chmod 755 usr/bin/hello"
        " && ln usr/bin/hello usr/bin/hello-again && ln -s hello usr/bin/hi"
        " && printf 'Hello, world.\\n' > usr/share/doc/hello/README && : > usr/share/doc/hello/EMPTY"
        " && printf 'greeting=hello\\n' > etc/hello.conf && chmod 640 etc/hello.conf"
        " && mkfifo usr/share/doc/hello/pipe"
        " && find . -mindepth 1 -exec touch -h -d '2020-02-03 04:05:06' {} + 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return tree;
}

// Runs mkpackage on tree into dir/name.pkg (hello 1.0 1), with the %post
// script when it is not empty.
inline Outcome mkpackage(const TempDir& dir, const std::string& tree, const std::string& post = "",
                         const std::string& name = "hello")
{
    std::vector<std::string> argv{MKPACKAGE_BIN};
    if (!post.empty())
        argv.insert(argv.end(), {"--post", dir.write(name + ".post", post)});
    argv.insert(argv.end(), {dir.file(name + ".pkg"), name, "1.0", "1", tree});
    return runProgram(dir, MKPACKAGE_BIN, argv);
}

// The main header of a package file and the bytes after it (the
// compressed payload as stored).
struct PackageParts {
    Header* h = nullptr;
    std::string payload;
    PackageParts() = default;
    PackageParts(const PackageParts&) = delete;
    PackageParts& operator=(const PackageParts&) = delete;
    ~PackageParts() { hdrFree(h); }
};

inline void readPackage(const std::string& path, PackageParts* parts)
{
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    ASSERT_TRUE(fd != nullptr && !Ferror(fd)) << path;
    int isSource = -1;
    EXPECT_EQ(vokReadPackageHeader(fd, &parts->h, &isSource, nullptr, nullptr), READ_OK);
    EXPECT_EQ(isSource, 0);
    char buf[8192];
    ssize_t n = 0;
    while ((n = Fread(buf, 1, sizeof buf, fd)) > 0)
        parts->payload.append(buf, static_cast<size_t>(n));
    Fclose(fd);
}

}  // namespace examples

#endif
