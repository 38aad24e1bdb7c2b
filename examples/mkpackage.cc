// Makes a package file of a tree with the library's own writers: the lead,
// a signature header holding the size and MD5 of what follows it, a main
// header listing every file of the tree as it is on disk (so the package
// state machine can install it), and the tree's files as a gzip-compressed
// newc payload written by the file state machine.
//   mkpackage [--post <script>] <output> <name> <version> <release> <tree>
// With --post, the contents of <script> become the package's %post, run
// by /bin/sh.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "depends.h"
#include "digest.h"
#include "fileinfo.h"
#include "fsm.h"
#include "cpio.h"
#include "hdrutil.h"
#include "header.h"
#include "lead.h"
#include "signature.h"
#include "ugid.h"
#include "vokio.h"

namespace {

int fail(const char* what, const std::string& path, FD_t fd = nullptr)
{
    fprintf(stderr, "mkpackage: %s %s: %s\n", what, path.c_str(),
            fd != nullptr ? Fstrerror(fd) : strerror(errno));
    return 1;
}

// Appends everything of path to out (or reads it into text when out is
// NULL); false on a failure.
bool copyFrom(const std::string& path, FD_t out, std::string* text = nullptr)
{
    FD_t in = Fopen(path.c_str(), "r.ufdio");
    if (in == nullptr || Ferror(in)) {
        if (in != nullptr)
            Fclose(in);
        return false;
    }
    char buf[8192];
    ssize_t n = 0;
    bool ok = true;
    while (ok && (n = Fread(buf, 1, sizeof buf, in)) > 0) {
        if (out != nullptr)
            ok = Fwrite(buf, 1, static_cast<size_t>(n), out) == n;
        else
            text->append(buf, static_cast<size_t>(n));
    }
    ok = ok && n == 0;
    Fclose(in);
    return ok;
}

// One file of the tree as the header lists it.
struct TreeFile {
    std::string path;  // "/usr/bin/hello"
    struct stat st;
    std::string md5;   // of a regular file's contents, else ""
    std::string link;  // a symbolic link's target, else ""
    std::string user, group;
};

bool md5Of(const std::string& path, std::string* hex)
{
    FD_t in = Fopen(path.c_str(), "r.ufdio");
    if (in == nullptr || Ferror(in)) {
        if (in != nullptr)
            Fclose(in);
        return false;
    }
    DIGEST_CTX ctx = digestInit(DIGEST_MD5, 0);
    char buf[8192];
    ssize_t n = 0;
    while ((n = Fread(buf, 1, sizeof buf, in)) > 0)
        digestUpdate(ctx, buf, static_cast<size_t>(n));
    Fclose(in);
    void* text = nullptr;
    digestFinal(ctx, &text, nullptr, 1);
    *hex = static_cast<const char*>(text);
    free(text);
    return n == 0;
}

// Every entry below tree, in path order, as it is on disk; false (with a
// message) when one cannot be looked at.
bool scanTree(const std::string& tree, std::vector<TreeFile>* files)
{
    std::error_code ec;
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        paths.push_back("/" + it->path().lexically_relative(tree).string());
    if (ec) {
        fprintf(stderr, "mkpackage: cannot read %s: %s\n", tree.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        TreeFile f{path, {}, "", "", "", ""};
        const std::string disk = tree + path;
        if (lstat(disk.c_str(), &f.st) != 0) {
            fail("cannot look at", disk);
            return false;
        }
        if (S_ISREG(f.st.st_mode) && !md5Of(disk, &f.md5)) {
            fail("cannot read", disk);
            return false;
        }
        if (S_ISLNK(f.st.st_mode)) {
            std::error_code lec;
            f.link = std::filesystem::read_symlink(disk, lec).string();
            if (lec) {
                fprintf(stderr, "mkpackage: cannot read %s: %s\n", disk.c_str(), lec.message().c_str());
                return false;
            }
        }
        // An owner without a name is packaged as root's, as an installer
        // could not give it anyway.
        const char* user = uidToUserName(f.st.st_uid);
        const char* group = gidToGroupName(f.st.st_gid);
        f.user = user ? user : "root";
        f.group = group ? group : "root";
        files->push_back(f);
    }
    return true;
}

void addStrings(Header* h, int32_t tag, const std::vector<std::string>& values)
{
    std::vector<const char*> p;
    for (const std::string& v : values)
        p.push_back(v.c_str());
    hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, p.data(), static_cast<int32_t>(p.size()));
}

// The main header without its archive size: the package's names and the
// file list (compressed: directory names, base names, directory indexes)
// with every per-file array the state machines read.
Header* mainHeader(const char* name, const char* version, const char* release,
                   const std::vector<TreeFile>& files, const std::string* postScript)
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, name, 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, version, 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, release, 1);
    hdrAddI18NString(h, VOKTAG_SUMMARY, "A sample package made by mkpackage", "C");
    hdrAddEntry(h, VOKTAG_PAYLOADFORMAT, VOK_STRING_TYPE, "cpio", 1);
    hdrAddEntry(h, VOKTAG_PAYLOADCOMPRESSOR, VOK_STRING_TYPE, "gzip", 1);
    if (postScript != nullptr) {
        hdrAddEntry(h, VOKTAG_POSTIN, VOK_STRING_TYPE, postScript->c_str(), 1);
        hdrAddEntry(h, VOKTAG_POSTINPROG, VOK_STRING_TYPE, "/bin/sh", 1);
    }
    if (files.empty())
        return h;

    std::vector<std::string> paths, md5s, links, users, groups;
    std::vector<int16_t> modes, rdevs;
    std::vector<int32_t> sizes, mtimes, flags;
    int32_t total = 0;
    for (const TreeFile& f : files) {
        paths.push_back(f.path);
        md5s.push_back(f.md5);
        links.push_back(f.link);
        users.push_back(f.user);
        groups.push_back(f.group);
        modes.push_back(static_cast<int16_t>(f.st.st_mode));
        // The header keeps 16 bits of a device number: major and minor
        // below 256 each, as the old encoding had them.
        rdevs.push_back(static_cast<int16_t>(((major(f.st.st_rdev) & 0xff) << 8) | (minor(f.st.st_rdev) & 0xff)));
        // A link's size is that of its target text, a directory's 0.
        const int32_t size = S_ISREG(f.st.st_mode)   ? static_cast<int32_t>(f.st.st_size)
                             : S_ISLNK(f.st.st_mode) ? static_cast<int32_t>(f.link.size())
                                                     : 0;
        sizes.push_back(size);
        total += size;
        mtimes.push_back(static_cast<int32_t>(f.st.st_mtime));
        flags.push_back(0);
    }
    const int32_t n = static_cast<int32_t>(files.size());
    addStrings(h, VOKTAG_OLDFILENAMES, paths);
    vokCompressFileList(h);
    hdrAddEntry(h, VOKTAG_SIZE, VOK_INT32_TYPE, &total, 1);
    hdrAddEntry(h, VOKTAG_FILEMODES, VOK_INT16_TYPE, modes.data(), n);
    hdrAddEntry(h, VOKTAG_FILERDEVS, VOK_INT16_TYPE, rdevs.data(), n);
    hdrAddEntry(h, VOKTAG_FILESIZES, VOK_INT32_TYPE, sizes.data(), n);
    hdrAddEntry(h, VOKTAG_FILEMTIMES, VOK_INT32_TYPE, mtimes.data(), n);
    hdrAddEntry(h, VOKTAG_FILEFLAGS, VOK_INT32_TYPE, flags.data(), n);
    addStrings(h, VOKTAG_FILEMD5S, md5s);
    addStrings(h, VOKTAG_FILELINKTOS, links);
    addStrings(h, VOKTAG_FILEUSERNAME, users);
    addStrings(h, VOKTAG_FILEGROUPNAME, groups);
    return h;
}

// Writes the files h lists, as they are below tree, into a gzip-compressed
// newc archive at path: the way a package being repackaged is written.
// The archive's size before compression goes to *archiveSize.
bool writePayload(Header* h, const std::string& tree, const std::vector<TreeFile>& files,
                  const std::string& path, uint32_t* archiveSize)
{
    FileInfo fi{};
    fi.type = TR_REMOVED;
    fiLoad(h, &fi);
    int count = 0;
    vokBuildFileList(h, &fi.paths, &count);
    fi.action = FA_COPYOUT;
    if (!files.empty()) {
        fi.fileUids = static_cast<uint32_t*>(calloc(files.size(), sizeof(uint32_t)));
        fi.fileGids = static_cast<uint32_t*>(calloc(files.size(), sizeof(uint32_t)));
        for (size_t i = 0; i < files.size(); i++) {
            fi.fileUids[i] = files[i].st.st_uid;
            fi.fileGids[i] = files[i].st.st_gid;
        }
    }
    TransactionSet* ts = voktransNew(nullptr, tree.c_str());
    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    bool ok = fd != nullptr && !Ferror(fd);
    if (ok) {
        char* failed = nullptr;
        int rc = fsmStart(fi.fsm, FSM_GOAL_BUILD, ts, &fi, fd, archiveSize, &failed);
        const int finish = fsmFinish(fi.fsm);
        if (rc == 0)
            rc = finish;
        if (rc != 0)
            fprintf(stderr, "mkpackage: cannot archive %s: %s\n", failed ? failed : tree.c_str(),
                    cpioErrorText(rc));
        free(failed);
        ok = rc == 0;
    } else {
        fail("cannot create", path, fd);
    }
    if (fd != nullptr && Fclose(fd) != 0 && ok) {
        fail("cannot write", path);
        ok = false;
    }
    voktransFree(ts);
    fiFree(&fi);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string postScript;
    bool withPost = false;
    int arg = 1;
    if (argc > 2 && strcmp(argv[1], "--post") == 0) {
        if (!copyFrom(argv[2], nullptr, &postScript))
            return fail("cannot read", argv[2]);
        withPost = true;
        arg = 3;
    }
    if (argc - arg != 5) {
        fprintf(stderr, "usage: mkpackage [--post <script>] <output> <name> <version> <release> <tree>\n");
        return 2;
    }
    const char* name = argv[arg + 1];
    const char* version = argv[arg + 2];
    const char* release = argv[arg + 3];
    const std::string output = argv[arg], tree = argv[arg + 4];
    const std::string payload = output + ".payload", signedPart = output + ".signed";

    std::vector<TreeFile> files;
    if (!scanTree(tree, &files))
        return 1;
    Header* h = mainHeader(name, version, release, files, withPost ? &postScript : nullptr);
    uint32_t archiveSize = 0;
    if (!writePayload(h, tree, files, payload, &archiveSize)) {
        unlink(payload.c_str());
        return 1;
    }
    const int32_t size = static_cast<int32_t>(archiveSize);
    hdrAddEntry(h, VOKTAG_ARCHIVESIZE, VOK_INT32_TYPE, &size, 1);
    // Stored as one immutable region, as a package header is.
    h = hdrReload(h, VOKTAG_HEADERIMMUTABLE);

    // The signed part first: the main header and the payload, so that the
    // signature can be made over it.
    FD_t fd = Fopen(signedPart.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd))
        return fail("cannot create", signedPart, fd);
    if (h == nullptr || hdrWrite(fd, h, HDR_MAGIC_YES) != 0 || !copyFrom(payload, fd))
        return fail("cannot write", signedPart, fd);
    Fclose(fd);
    hdrFree(h);
    unlink(payload.c_str());

    Header* sig = vokNewSignature();
    if (vokAddSignature(sig, signedPart.c_str(), VOKSIGTAG_SIZE, nullptr) != 0 ||
        vokAddSignature(sig, signedPart.c_str(), VOKSIGTAG_MD5, nullptr) != 0)
        return fail("cannot sign", signedPart);
    sig = hdrReload(sig, VOKTAG_HEADERSIGNATURES);

    Lead lead{};
    lead.major = 3;
    lead.type = LEAD_TYPE_BINARY;
    lead.archNum = 1;
    lead.osNum = 1;
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    snprintf(lead.name, sizeof lead.name, "%s-%s-%s", name, version, release);

    fd = Fopen(output.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd))
        return fail("cannot create", output, fd);
    if (sig == nullptr || vokWriteLead(fd, &lead) != 0 || vokWriteSignature(fd, sig) != 0 ||
        !copyFrom(signedPart, fd))
        return fail("cannot write", output, fd);
    if (Fclose(fd) != 0)
        return fail("cannot write", output);
    vokFreeSignature(sig);
    unlink(signedPart.c_str());
    return 0;
}
