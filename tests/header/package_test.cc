// The package reader over package files written byte by byte: packaging
// versions 2, 3 and 4, every signature kind, sizes that disagree with the
// file, cut files, the conversions of older headers, and the three entry
// points.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "hdrtest.h"
#include "package.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

using hdrtest::getInts;
using hdrtest::getString;
using hdrtest::getStrings;
using Strings = std::vector<std::string>;

// Only its length, digest and place in the file matter: it counts towards the signature's size and
// MD5, and what is left of it after a read shows where the descriptor stands.
const std::string kPayload = "\x1f\x8b payload bytes, as stored";

// What goes into one package file.
struct Spec {
    uint8_t major = 4;
    int16_t leadType = LEAD_TYPE_BINARY;
    // Selects the signature section packageBytes() writes. Kinds 5 and 6 get a header with size
    // and MD5, 1 an opaque block, the others filler bytes.
    int sigKind = 5;
    bool region = true;  // main header blob with a region (else legacy)
    std::vector<pkgw::Entry> extra;  // entries beside name, version, release
    int sizeDelta = 0;               // added to the signature's size entry
    size_t cut = 0;                  // bytes cut from the end of the file
    std::string magic = "\xed\xab\xee\xdb";
};

Spec with(std::function<void(Spec&)> change)
{
    Spec s;
    change(s);
    return s;
}

std::string mainBlob(const Spec& s)
{
    std::vector<pkgw::Entry> entries = {
        pkgw::stringEntry(VOKTAG_NAME, "hello"),
        pkgw::stringEntry(VOKTAG_VERSION, "1.0"),
        pkgw::stringEntry(VOKTAG_RELEASE, "1"),
    };
    entries.insert(entries.end(), s.extra.begin(), s.extra.end());
    // Extras are appended after the three fixed entries, so sorting by tag puts them in order;
    // being stable, it leaves entries with equal tags as the caller listed them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const pkgw::Entry& a, const pkgw::Entry& b) { return a.tag < b.tag; });
    return s.region ? pkgw::regionBlob(VOKTAG_HEADERIMMUTABLE, entries) : pkgw::legacyBlob(entries);
}

std::string packageBytes(const Spec& s)
{
    // Only majors 3 and up have a magic before the main header. It belongs to signedPart, so the
    // size and the MD5 count it too.
    std::string header = (s.major >= 3 ? pkgw::kHeaderMagic : "") + mainBlob(s);
    std::string signedPart = header + kPayload;
    std::string body;
    // Size and digest are taken from the whole part before anything is cut. sizeDelta falsifies
    // only the size: with -1 the entry claims one byte less than the file holds, while the MD5
    // stays right.
    if (s.sigKind == 5 || s.sigKind == 6)
        body = pkgw::signatureBlob(static_cast<int64_t>(signedPart.size()) + s.sizeDelta,
                                   pkgw::md5Bytes(signedPart));
    else if (s.sigKind == 1)
        body = "an old PGP signature block";
    else
        body = std::string(64, 'S');
    pkgw::Lead lead;
    lead.magic = s.magic;
    lead.major = s.major;
    lead.type = s.leadType;
    lead.signatureType = static_cast<int16_t>(s.sigKind);
    std::string bytes = pkgw::leadBytes(lead) + pkgw::signatureSection(s.sigKind, body) + signedPart;
    // The cut comes last, so a cut of 5 leaves a size entry 5 bytes above what the file holds, and
    // one of kPayload.size() + 3 reaches 3 bytes into the main header. std::min keeps the unsigned
    // subtraction from wrapping when the cut is longer than the file.
    bytes.resize(bytes.size() - std::min(s.cut, bytes.size()));
    return bytes;
}

// Everything one read gives back.
struct Outcome {
    ReadResult rc = READ_FAILED;
    hdrtest::HeaderPtr sig, hdr;
    Lead lead{};
    std::string rest;  // what the descriptor still gives after the read
    std::string err;   // standard error meanwhile
};

class PackageReader : public ::testing::Test {
protected:
    void TearDown() override
    {
        logReset();
        vokioResetState();
    }

    Outcome readSections(const std::string& bytes)
    {
        std::string path = dir.write("pkg", bytes);
        Outcome o;
        FD_t fd = Fopen(path.c_str(), "r.ufdio");
        EXPECT_NE(fd, nullptr);
        Header *sig = nullptr, *hdr = nullptr;
        CaptureFd err(2);
        o.rc = readPackageSections(fd, &o.lead, &sig, &hdr);
        o.err = err.finish();
        o.sig.reset(sig);
        o.hdr.reset(hdr);
        o.rest = readAll(fd).data;
        Fclose(fd);
        return o;
    }
    TempDir dir;
};

// ---- named cases: result, signature and header afterwards ----

struct ReadCase {
    const char* name;
    Spec spec;
    ReadResult rc;
    // Looked at only with READ_OK. False there means that the package has no signature or that its
    // size entry did not fit the file.
    bool sigHandedOut;
    std::function<void(Header*)> check;  // the main header, on READ_OK
};

// For rows with nothing more to check; an empty std::function would throw std::bad_function_call
// when the test calls it.
void noCheck(Header*) {}

class ReadCases : public PackageReader, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCases, ResultSignatureAndHeader)
{
    const ReadCase& c = GetParam();
    Outcome o = readSections(packageBytes(c.spec));
    ASSERT_EQ(o.rc, c.rc) << o.err;
    // A read that fails must leave both headers null, even when the signature section before the
    // broken part was intact.
    if (c.rc != READ_OK) {
        EXPECT_FALSE(o.sig);
        EXPECT_FALSE(o.hdr);
        return;
    }
    EXPECT_EQ(static_cast<bool>(o.sig), c.sigHandedOut);
    ASSERT_TRUE(o.hdr);
    EXPECT_EQ(getString(o.hdr.get(), VOKTAG_NAME), "hello");
    // The descriptor stands at the payload.
    EXPECT_EQ(o.rest, kPayload.substr(0, kPayload.size() - std::min(c.spec.cut, kPayload.size())));
    c.check(o.hdr.get());
}

const Strings kOldPaths = {"/usr/bin/hello", "/usr/share/doc/hello/README"};

// What the reader makes of kOldPaths in packages below version 4. Each path is split after its
// last slash, so /usr/bin/hello becomes /usr/bin/ and hello, and the old list goes away. The
// package also provides itself, its version joined from the entries of mainBlob(): 1.0 and 1 give
// 1.0-1.
void compressedAndProvided(Header* h)
{
    EXPECT_FALSE(hdrHasEntry(h, VOKTAG_OLDFILENAMES));
    EXPECT_EQ(getStrings(h, VOKTAG_DIRNAMES), (Strings{"/usr/bin/", "/usr/share/doc/hello/"}));
    EXPECT_EQ(getStrings(h, VOKTAG_BASENAMES), (Strings{"hello", "README"}));
    EXPECT_EQ(getStrings(h, VOKTAG_PROVIDENAME), Strings{"hello"});
    EXPECT_EQ(getStrings(h, VOKTAG_PROVIDEVERSION), Strings{"1.0-1"});
    EXPECT_EQ(getInts(h, VOKTAG_PROVIDEFLAGS), std::vector<int32_t>{8});
}

// Versions 3 and 4 are built with the same entries and region, so their different outcomes come
// from the major alone; 2 uses a header without a region.
Spec oldPackage(uint8_t major, bool region)
{
    return with([&](Spec& s) {
        s.major = major;
        s.region = region;
        s.extra = {pkgw::stringArrayEntry(VOKTAG_OLDFILENAMES, kOldPaths)};
    });
}

// Leaves the major at 4, so the owner, group and prefix conversions tested with it are shown to
// apply to version 4 packages as well, unlike the file list conversion.
Spec withEntries(std::vector<pkgw::Entry> extra)
{
    return with([&](Spec& s) { s.extra = std::move(extra); });
}

// Each row builds a package, says how the read must end and may look into the header. Rows that
// differ in a single setting belong together: sizeDelta 1 costs the signature at kind 5 and
// nothing at kind 6, so the size is compared for kind 5 only. Row names become test names, so they
// must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Packages, ReadCases,
    ::testing::Values(
        // Packaging versions.
        ReadCase{"Major2LegacyHeaderWithoutMagic", oldPackage(2, false), READ_OK, true, compressedAndProvided},
        ReadCase{"Major3", oldPackage(3, true), READ_OK, true, compressedAndProvided},
        ReadCase{"Major4KeepsItsFileListAndProvides", oldPackage(4, true), READ_OK, true,
                 [](Header* h) {
                     EXPECT_EQ(getStrings(h, VOKTAG_OLDFILENAMES), kOldPaths);
                     EXPECT_FALSE(hdrHasEntry(h, VOKTAG_DIRNAMES));
                     EXPECT_FALSE(hdrHasEntry(h, VOKTAG_PROVIDENAME));
                 }},
        ReadCase{"Major3SourceIsMarkedNotProvided", with([](Spec& s) {
                     s.major = 3;
                     s.leadType = LEAD_TYPE_SOURCE;
                 }),
                 READ_OK, true,
                 [](Header* h) {
                     // No entry of this package says source, so the 1 is derived from the lead
                     // type. A source package gets no provide of itself.
                     EXPECT_EQ(getInts(h, VOKTAG_ISSOURCE), std::vector<int32_t>{1});
                     EXPECT_FALSE(hdrHasEntry(h, VOKTAG_PROVIDENAME));
                 }},
        ReadCase{"Major4SourceKeepsItsMark", with([](Spec& s) {
                     s.leadType = LEAD_TYPE_SOURCE;
                     // A value the reader would not write itself: if it set the mark here too, 1
                     // would come back instead of 7.
                     s.extra = {pkgw::int32Entry(VOKTAG_ISSOURCE, {7})};
                 }),
                 READ_OK, true, [](Header* h) { EXPECT_EQ(getInts(h, VOKTAG_ISSOURCE), std::vector<int32_t>{7}); }},
        ReadCase{"Major1", with([](Spec& s) { s.major = 1; }), READ_FAILED, false, noCheck},
        ReadCase{"Major0", with([](Spec& s) { s.major = 0; }), READ_FAILED, false, noCheck},
        ReadCase{"Major5", with([](Spec& s) { s.major = 5; }), READ_FAILED, false, noCheck},
        ReadCase{"WrongMagic", with([](Spec& s) { s.magic = "\xed\xab\xee\xdc"; }), READ_NOT_PACKAGE, false,
                 noCheck},
        // Signature kinds.
        ReadCase{"NoSignature", with([](Spec& s) { s.sigKind = 0; }), READ_OK, false, noCheck},
        ReadCase{"OldPgpBlock", with([](Spec& s) { s.sigKind = 1; }), READ_OK, true, noCheck},
        ReadCase{"Kind2Refused", with([](Spec& s) { s.sigKind = 2; }), READ_FAILED, false, noCheck},
        ReadCase{"Kind3Refused", with([](Spec& s) { s.sigKind = 3; }), READ_FAILED, false, noCheck},
        ReadCase{"Kind4Refused", with([](Spec& s) { s.sigKind = 4; }), READ_FAILED, false, noCheck},
        ReadCase{"HeaderSignatureSizeChecked", with([](Spec&) {}), READ_OK, true, noCheck},
        ReadCase{"HeaderSignatureWithoutSizeCheck", with([](Spec& s) { s.sigKind = 6; }), READ_OK, true, noCheck},
        ReadCase{"Kind7Refused", with([](Spec& s) { s.sigKind = 7; }), READ_FAILED, false, noCheck},
        // Sizes that disagree with the file cost only the signature.
        ReadCase{"SizeOneOver", with([](Spec& s) { s.sizeDelta = 1; }), READ_OK, false, noCheck},
        ReadCase{"SizeOneUnder", with([](Spec& s) { s.sizeDelta = -1; }), READ_OK, false, noCheck},
        ReadCase{"SizeOffWithoutCheck", with([](Spec& s) {
                     s.sigKind = 6;
                     s.sizeDelta = 1;
                 }),
                 READ_OK, true, noCheck},
        ReadCase{"TruncatedPayload", with([](Spec& s) { s.cut = 5; }), READ_OK, false, noCheck},
        ReadCase{"TruncatedPayloadWithoutCheck", with([](Spec& s) {
                     s.sigKind = 6;
                     s.cut = 5;
                 }),
                 READ_OK, true, noCheck},
        ReadCase{"TruncatedHeader", with([](Spec& s) { s.cut = kPayload.size() + 3; }), READ_FAILED, false,
                 noCheck},
        // Older owner and group lists.
        ReadCase{"NameListsWinOverOldLists", withEntries({
                     pkgw::stringArrayEntry(VOKTAG_OLDFILEOWNERS, {"0"}),
                     pkgw::stringArrayEntry(VOKTAG_OLDFILEGROUPS, {"0"}),
                     pkgw::stringArrayEntry(VOKTAG_FILEUSERNAME, {"root"}),
                     pkgw::stringArrayEntry(VOKTAG_FILEGROUPNAME, {"wheel"}),
                 }),
                 READ_OK, true,
                 [](Header* h) {
                     EXPECT_FALSE(hdrHasEntry(h, VOKTAG_OLDFILEOWNERS));
                     EXPECT_FALSE(hdrHasEntry(h, VOKTAG_OLDFILEGROUPS));
                     EXPECT_EQ(getStrings(h, VOKTAG_FILEUSERNAME), Strings{"root"});
                     EXPECT_EQ(getStrings(h, VOKTAG_FILEGROUPNAME), Strings{"wheel"});
                 }},
        ReadCase{"OldListsAloneStay", withEntries({
                     pkgw::stringArrayEntry(VOKTAG_OLDFILEOWNERS, {"0"}),
                     pkgw::stringArrayEntry(VOKTAG_FILEGROUPNAME, {"wheel"}),
                     pkgw::stringArrayEntry(VOKTAG_OLDFILEGROUPS, {"0"}),
                 }),
                 READ_OK, true,
                 [](Header* h) {
                     // Owners and groups are decided separately: the old owner list has no name
                     // list beside it and stays, while the old group list gives way to
                     // FILEGROUPNAME.
                     EXPECT_EQ(getStrings(h, VOKTAG_OLDFILEOWNERS), Strings{"0"});
                     EXPECT_FALSE(hdrHasEntry(h, VOKTAG_OLDFILEGROUPS));
                 }},
        // The single install prefix.
        ReadCase{"SinglePrefixLosesTrailingSlashes",
                 withEntries({pkgw::stringEntry(VOKTAG_SINGLEPREFIX, "/usr//")}), READ_OK, true,
                 [](Header* h) { EXPECT_EQ(getStrings(h, VOKTAG_PREFIXES), Strings{"/usr"}); }},
        ReadCase{"SinglePrefixOfSlashesOnly", withEntries({pkgw::stringEntry(VOKTAG_SINGLEPREFIX, "///")}),
                 READ_OK, true, [](Header* h) { EXPECT_EQ(getStrings(h, VOKTAG_PREFIXES), Strings{""}); }},
        ReadCase{"SinglePrefixNotAStringIsIgnored",
                 withEntries({pkgw::stringArrayEntry(VOKTAG_SINGLEPREFIX, {"/usr/", "/opt"})}), READ_OK, true,
                 [](Header* h) { EXPECT_FALSE(hdrHasEntry(h, VOKTAG_PREFIXES)); }},
        ReadCase{"SinglePrefixAsANumberIsIgnored", withEntries({pkgw::int32Entry(VOKTAG_SINGLEPREFIX, {47})}),
                 READ_OK, true, [](Header* h) { EXPECT_FALSE(hdrHasEntry(h, VOKTAG_PREFIXES)); }},
        ReadCase{"SinglePrefixBesideAPrefixList", withEntries({
                     pkgw::stringEntry(VOKTAG_SINGLEPREFIX, "/opt/"),
                     pkgw::stringArrayEntry(VOKTAG_PREFIXES, {"/usr"}),
                 }),
                 READ_OK, true,
                 [](Header* h) {
                     // An existing prefix list does not stop the conversion: /opt/ adds a second
                     // entry with the same tag. The tags are walked and counted, because a lookup
                     // by tag need not show that there are two.
                     std::vector<int32_t> tags = hdrtest::iteratedTags(h);
                     EXPECT_EQ(std::count(tags.begin(), tags.end(), VOKTAG_PREFIXES), 2);
                 }}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// ---- what is logged ----

TEST_F(PackageReader, VersionsOutsideTwoToFourAreLogged)
{
    struct Case {
        uint8_t major;
        const char* text;
    };
    for (const Case& c : {Case{1, "packaging version 1 is not supported by this version of VOK\n"},
                          Case{0, "only packaging with major numbers <= 4 is supported by this version of VOK\n"},
                          Case{5, "only packaging with major numbers <= 4 is supported by this version of VOK\n"}}) {
        // Without this the record of the previous round could satisfy the logLastCode() check, as
        // all three rounds expect the same code.
        logFreeRecords();
        Outcome o = readSections(packageBytes(with([&](Spec& s) { s.major = c.major; })));
        EXPECT_EQ(o.rc, READ_FAILED);
        EXPECT_NE(o.err.find(c.text), std::string::npos) << o.err;
        EXPECT_EQ(logLastCode(), logCode(13, LOGPRI_ERR)) << int{c.major};
    }
}

TEST_F(PackageReader, ShortRegularFileIsNoPackageAndNothingIsRead)
{
    std::string bytes = packageBytes(Spec{}).substr(0, 50);
    Outcome o = readSections(bytes);
    EXPECT_EQ(o.rc, READ_NOT_PACKAGE);
    // All 50 bytes are still there: a regular file too short for a lead is turned down with its
    // position unchanged and nothing logged, so a caller can try it as something else.
    EXPECT_EQ(o.rest, bytes);
    EXPECT_EQ(o.err, "");
}

TEST_F(PackageReader, ShortStreamFailsInTheLeadRead)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string bytes = packageBytes(Spec{}).substr(0, 50);
    // 50 bytes fit in the pipe's buffer, so they can be written before anyone reads and no second
    // thread is needed. Closing the write end then makes the reader see the end of input.
    ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(p[1]);
    FD_t fd = fdDup(p[0]);
    close(p[0]);
    ASSERT_NE(fd, nullptr);
    CaptureFd err(2);
    Header* hdr = nullptr;
    // A pipe has no size to ask for, so the shortage is found only while reading the lead:
    // READ_FAILED with a message, where the regular file gave READ_NOT_PACKAGE without one.
    EXPECT_EQ(readPackageSections(fd, nullptr, nullptr, &hdr), READ_FAILED);
    std::string text = err.finish();
    EXPECT_EQ(hdr, nullptr);
    EXPECT_NE(text.find("read failed: "), std::string::npos) << text;
    Fclose(fd);
}

// ---- the places and the other entry points ----

TEST_F(PackageReader, WithoutPlacesEverythingIsFreed)
{
    std::string path = dir.write("pkg", packageBytes(oldPackage(3, true)));
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    // Null is accepted for each place, and the descriptor must end up at the payload all the same.
    // With no header handed back, the caller has nothing to free.
    EXPECT_EQ(readPackageSections(fd, nullptr, nullptr, nullptr), READ_OK);
    EXPECT_EQ(readAll(fd).data, kPayload);
    Fclose(fd);
}

TEST_F(PackageReader, ReadPackageMergesTheSignature)
{
    std::string bytes = packageBytes(Spec{});
    std::string path = dir.write("pkg", bytes);
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    Header *sig = nullptr, *hdr = nullptr;
    ASSERT_EQ(vokReadPackage(fd, &sig, &hdr), READ_OK);
    hdrtest::HeaderPtr s(sig), h(hdr);
    Fclose(fd);
    ASSERT_TRUE(s);
    ASSERT_TRUE(h);
    std::vector<int32_t> size = getInts(s.get(), VOKSIGTAG_SIZE);
    // Merging stores the signature's SIZE under the header's own tag SIGSIZE. The signature header
    // must still be usable afterwards, since it was handed out as well.
    EXPECT_EQ(getInts(h.get(), VOKTAG_SIGSIZE), size);
    EXPECT_TRUE(hdrHasEntry(h.get(), VOKTAG_SIGMD5));

    // Without a header place nothing is merged, the signature still comes.
    fd = Fopen(path.c_str(), "r.ufdio");
    ASSERT_EQ(vokReadPackage(fd, &sig, nullptr), READ_OK);
    EXPECT_NE(sig, nullptr);
    hdrFree(sig);
    Fclose(fd);
}

TEST_F(PackageReader, ReadPackageHeaderOfASourcePackage)
{
    Spec spec = with([](Spec& s) {
        s.leadType = LEAD_TYPE_SOURCE;
        s.major = 3;
    });
    std::string bytes = packageBytes(spec);
    // Byte 5 follows the 4 magic bytes and the major. The lead lies before the signed part, so
    // changing it upsets neither the size nor the MD5.
    bytes[5] = 7;  // minor
    std::string path = dir.write("pkg", bytes);
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    Header* hdr = nullptr;
    int isSource = -1, major = -1, minor = -1;
    ASSERT_EQ(vokReadPackageHeader(fd, &hdr, &isSource, &major, &minor), READ_OK);
    hdrtest::HeaderPtr h(hdr);
    EXPECT_EQ(readAll(fd).data, kPayload);
    Fclose(fd);
    EXPECT_EQ(isSource, 1);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 7);
    EXPECT_TRUE(hdrHasEntry(h.get(), VOKTAG_SIGSIZE));
    EXPECT_TRUE(hdrHasEntry(h.get(), VOKTAG_SIGMD5));
    EXPECT_EQ(getInts(h.get(), VOKTAG_ISSOURCE), std::vector<int32_t>{1});

    // A binary package, no places at all but the header.
    std::string binary = dir.write("bin", packageBytes(Spec{}));
    fd = Fopen(binary.c_str(), "r.ufdio");
    // The version places may be null. isSource still holds the 1 of the source package, so the 0
    // below shows that it is written for binary packages too.
    ASSERT_EQ(vokReadPackageHeader(fd, &hdr, &isSource, nullptr, nullptr), READ_OK);
    EXPECT_EQ(isSource, 0);
    hdrFree(hdr);
    Fclose(fd);

    // Failures come back at once, with nothing handed out.
    std::string bad = dir.write("bad", packageBytes(with([](Spec& s) { s.major = 5; })));
    fd = Fopen(bad.c_str(), "r.ufdio");
    // Reset so that the checks below can tell an untouched place from one the failed read filled
    // in.
    isSource = -1;
    hdr = nullptr;
    CaptureFd err(2);
    EXPECT_EQ(vokReadPackageHeader(fd, &hdr, &isSource, &major, &minor), READ_FAILED);
    err.finish();
    EXPECT_EQ(hdr, nullptr);
    EXPECT_EQ(isSource, -1);
    Fclose(fd);
}

}  // namespace
