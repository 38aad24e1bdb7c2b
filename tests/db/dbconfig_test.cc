// Index options: the option language of the configuration macros, where a
// configuration comes from, the defaults, the operators, and the text of
// open flags in trace lines.
#include <gtest/gtest.h>

#include <db.h>

#include <fcntl.h>
#include <functional>
#include <string>

#include "db/dbsupport.h"
#include "vokdb.h"
#include "voktag.h"

namespace {

using dbsupport::define;
using dbsupport::logged;

// Checks how a configuration text becomes the fields of a DbIndex, and how the option stores and
// the flag formatter behave alone. The parse cases define _dbi_config, let dbiNew read it, run the
// row's check on the result and then compare the whole log. Other tests cover which macro wins,
// that two indexes share no settings, and what an index takes from its database. The store and
// flag tests call their functions directly, with no macro or database. Each table feeds one
// parameterized test, and a row's name becomes part of the test name, so names must be unique in
// their table and use only letters, digits or underscores.
class DbConfigTest : public dbsupport::DbTest {};

struct OptionCase {
    const char* name;
    const char* config;  // _dbi_config; NULL: no configuration macro
    // Runs on the parsed index before the log is compared. A row looks only at the fields its text
    // is meant to touch.
    std::function<void(const DbIndex&)> check;
    // Compared for equality, so an empty string also asserts that the parse reported nothing.
    const char* log;     // the whole log text the parse leaves
};

// GoogleTest finds this overload through the argument's type and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptionParse : public DbConfigTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionParse, SetsFieldsAndReports)
{
    const OptionCase& c = GetParam();
    // Must come before dbiNew, which reads the macro while it builds the index. With NULL the
    // macro stays undefined and the built-in default text is parsed.
    if (c.config)
        define("_dbi_config", c.config);
    // Without a database, nothing but the configuration text and the tag shapes the result.
    DbIndex* dbi = dbiNew(nullptr, VOKTAG_NAME);
    c.check(*dbi);
    EXPECT_EQ(logged(), c.log);
    dbiFree(dbi);
}

// The overflow rows use values that would look valid if cut to 32 bits: 0x100000005 would become 5
// and 0x100000200 would become 512, yet the field stays 0 and the log says why. 0x7fffffff fits in
// 32 bits but is refused too, so the limit itself is outside the range. perms=0044 comes out as
// 0644, with owner read and write set. A "!" clears a flag and a second one sets it again, while
// "!verify" still gives 1.
const OptionCase kOptionCases[] = {
    {"BuiltInDefault", nullptr,
     [](const DbIndex& d) {
         EXPECT_EQ(d.type, DB_HASH);
         EXPECT_EQ(d.eflags, DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL | DB_REGISTER | DB_RECOVER |
                                 DB_JOINENV);
         EXPECT_EQ(d.lkDetect, DB_LOCK_MAXWRITE);
         EXPECT_EQ(d.logAutoremove, 1);
         EXPECT_EQ(d.chksum, 1);
         EXPECT_EQ(d.usecursors, 1);
         EXPECT_EQ(d.verbose, 0);
         // The sizes are in bytes: 8 << 20 is 8388608 and 512 << 10 is 524288.
         EXPECT_EQ(d.mpMmapsize, 8 << 20);
         EXPECT_EQ(d.mpSize, 512 << 10);
         EXPECT_EQ(d.pagesize, 4096);
         EXPECT_EQ(d.perms, 0644);
         EXPECT_EQ(d.usedbenv, 1);
         EXPECT_EQ(d.teardown, 1);
         EXPECT_EQ(d.lockdbfd, 0);
         EXPECT_EQ(d.permitDuplicates, 0);
     },
     ""},
    {"Db3WordInOwnConfig", "db3:btree", [](const DbIndex& d) { EXPECT_EQ(d.type, DB_BTREE); }, ""},
    {"KbSuffixAnyCase", "usedbenv:mp_size=1kb", [](const DbIndex& d) { EXPECT_EQ(d.mpSize, 1024); }, ""},
    {"MbSuffix", "usedbenv:mp_mmapsize=2Mb", [](const DbIndex& d) { EXPECT_EQ(d.mpMmapsize, 2 << 20); }, ""},
    {"HexNumber", "pagesize=0x200", [](const DbIndex& d) { EXPECT_EQ(d.pagesize, 512); }, ""},
    {"OctalNumber", "perms=0600", [](const DbIndex& d) { EXPECT_EQ(d.perms, 0600); }, ""},
    {"PermsWithoutOwnerBits", "perms=0044", [](const DbIndex& d) { EXPECT_EQ(d.perms, 0644); }, ""},
    {"TrailingJunk", "pagesize=512x", [](const DbIndex& d) { EXPECT_EQ(d.pagesize, 0); },
     "    pagesize has invalid numeric value, skipped\n"},
    {"NumberWithoutValue", "pagesize", [](const DbIndex& d) { EXPECT_EQ(d.pagesize, 0); },
     "    pagesize has invalid numeric value, skipped\n"},
    {"LongAtItsLimit", "shmkey=0x7fffffff", [](const DbIndex& d) { EXPECT_EQ(d.shmkey, 0); },
     "    shmkey has too large or too small long value, skipped\n"},
    {"LongPastItsWidth", "shmkey=0x100000005", [](const DbIndex& d) { EXPECT_EQ(d.shmkey, 0); },
     "    shmkey has too large or too small long value, skipped\n"},
    {"LongInRange", "shmkey=0x1234", [](const DbIndex& d) { EXPECT_EQ(d.shmkey, 0x1234); }, ""},
    {"IntPastItsWidth", "pagesize=0x100000200", [](const DbIndex& d) { EXPECT_EQ(d.pagesize, 0); },
     "    pagesize has too large or too small integer value, skipped\n"},
    {"MultiplierPastIntWidth", "usedbenv:mp_size=4096Mb", [](const DbIndex& d) { EXPECT_EQ(d.mpSize, 0); },
     "    mp_size has too large or too small integer value, skipped\n"},
    {"NegativeInt", "h_ffactor=-5", [](const DbIndex& d) { EXPECT_EQ(d.hFfactor, -5); }, ""},
    {"NotClearsFlag", "cdb:!cdb", [](const DbIndex& d) { EXPECT_EQ(d.eflags & DB_INIT_CDB, 0); }, ""},
    {"DoubleNotSetsFlag", "!!cdb", [](const DbIndex& d) { EXPECT_NE(d.eflags & DB_INIT_CDB, 0); }, ""},
    {"NotOnSwitchSets", "!verify", [](const DbIndex& d) { EXPECT_EQ(d.verify, 1); }, ""},
    {"ColonEndsValue", "server=alpha:beta",
     [](const DbIndex& d) { EXPECT_STREQ(d.host, "alpha"); },
     "    unrecognized db option: \"beta\" ignored.\n"},
    {"UrlValueStaysWhole", "root=http://host/x:hash",
     [](const DbIndex& d) {
         // A colon normally ends a value, as in "server=alpha:beta", but the one followed by "//"
         // belongs to the URL. The next colon, after "x", ends it, so "hash" is still read as an
         // option.
         EXPECT_STREQ(d.root, "http://host/x");
         EXPECT_EQ(d.type, DB_HASH);
     },
     ""},
    {"StringWithoutValue", "home", [](const DbIndex& d) { EXPECT_STREQ(d.home, ""); }, ""},
    {"LaterStringReplaces", "file=a:file=b", [](const DbIndex& d) { EXPECT_STREQ(d.file, "b"); }, ""},
    {"UnknownWithBangs", "!bogus:hash", [](const DbIndex& d) { EXPECT_EQ(d.type, DB_HASH); },
     "    unrecognized db option: \"!bogus\" ignored.\n"},
    {"CategoryBerkeleyDbLacks", "chkpoint", [](const DbIndex& d) { EXPECT_EQ(d.verbose, 0); },
     "    unrecognized db option: \"chkpoint\" ignored.\n"},
    {"OptionNamesAreCaseSensitive", "Hash", [](const DbIndex& d) { EXPECT_EQ(d.type, 0); },
     "    unrecognized db option: \"Hash\" ignored.\n"},
    {"BlankSeparated", " hash \t btree\npagesize=1024 ",
     [](const DbIndex& d) {
         // Blanks, tabs and newlines separate options as colons do, and the later of two type
         // words wins.
         EXPECT_EQ(d.type, DB_BTREE);
         EXPECT_EQ(d.pagesize, 1024);
     },
     ""},
    {"HashDuplicates", "hash:h_dup", [](const DbIndex& d) { EXPECT_EQ(d.permitDuplicates, 1); }, ""},
    {"BtreeSortedOnlyIsNoDuplicates", "btree:bt_dupsort",
     [](const DbIndex& d) { EXPECT_EQ(d.permitDuplicates, 0); }, ""},
    {"OwnEnvironmentKeepsSizes", "usedbenv:mpool",
     [](const DbIndex& d) {
         // A configured text replaces the built-in default rather than adding to it: the default's
         // 512 KB pool and its teardown do not carry over, and eflags holds the one bit named
         // here.
         EXPECT_EQ(d.mpSize, 0);
         EXPECT_EQ(d.teardown, 0);
         EXPECT_EQ(d.eflags, DB_INIT_MPOOL);
     },
     ""},
    {"VerboseCategories", "deadlock:waitsfor",
     [](const DbIndex& d) { EXPECT_EQ(d.verbose, DB_VERB_DEADLOCK | DB_VERB_WAITSFOR); }, ""},
};

INSTANTIATE_TEST_SUITE_P(Options, OptionParse, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// Three indexes cover the three ways to a text: Name has a usable macro of its own, Group has one
// that expands to nothing usable, and Packages has none.
TEST_F(DbConfigTest, PerIndexMacroComesFirst)
{
    define("_dbi_config", "btree");
    define("_dbi_config_Name", "queue");
    // The per-index macro exists, but its body only refers to a macro this test never defines.
    // That counts as not set, so Group takes "btree" from _dbi_config.
    define("_dbi_config_Group", "%{undefined_macro}");
    DbIndex* name = dbiNew(nullptr, VOKTAG_NAME);
    DbIndex* group = dbiNew(nullptr, VOKTAG_GROUP);
    DbIndex* packages = dbiNew(nullptr, DBI_PACKAGES);
    EXPECT_EQ(name->type, DB_QUEUE);
    EXPECT_EQ(group->type, DB_BTREE) << "a per-index text that is not set falls back";
    EXPECT_EQ(packages->type, DB_BTREE);
    dbiFree(name);
    dbiFree(group);
    dbiFree(packages);
}

// Name is parsed first and stays alive while Group is parsed, so a value kept between parses would
// show up in Group, and a string shared between them would show up in Name.
TEST_F(DbConfigTest, EachIndexStartsFromNothing)
{
    define("_dbi_config_Name", "btree:pagesize=1024:file=n");
    define("_dbi_config_Group", "recno");
    DbIndex* name = dbiNew(nullptr, VOKTAG_NAME);
    DbIndex* group = dbiNew(nullptr, VOKTAG_GROUP);
    EXPECT_EQ(group->type, DB_RECNO);
    EXPECT_EQ(group->pagesize, 0);
    // NULL means that no file option was given; a string option written without a value gives ""
    // instead.
    EXPECT_EQ(group->file, nullptr);
    EXPECT_STREQ(name->file, "n");
    dbiFree(name);
    dbiFree(group);
}

TEST_F(DbConfigTest, TiesTheIndexToItsDatabase)
{
    define("_dbi_config", "mode=0777");
    Database* db = newDatabase("/", nullptr, O_RDWR, 0644, 0);
    ASSERT_NE(db, nullptr);
    DbIndex* packages = dbiNew(db, DBI_PACKAGES);
    DbIndex* depends = dbiNew(db, DBI_DEPENDS);
    DbIndex* name = dbiNew(db, VOKTAG_NAME);
    EXPECT_EQ(packages->mode, O_RDWR) << "the database's open mode wins over the option";
    EXPECT_EQ(packages->database, db);
    EXPECT_EQ(name->tag, VOKTAG_NAME);
    // Items of Packages and Depends take 4 bytes, one 32-bit word. Those of Name take 8, an
    // instance and a tag index.
    EXPECT_EQ(packages->itemLength, 4);
    EXPECT_EQ(depends->itemLength, 4);
    EXPECT_EQ(name->itemLength, 8);
    // These indexes come straight from dbiNew, so the test frees them itself, before the database
    // they point to is closed.
    dbiFree(packages);
    dbiFree(depends);
    dbiFree(name);
    vokdbClose(db);
}

TEST(DbiFree, PassesNull)
{
    EXPECT_EQ(dbiFree(nullptr), nullptr);
}

struct StoreCase {
    const char* name;
    int argInfo;
    int value;
    int expected;  // the field after the store, starting from 0x0f
    // A refused store returns nonzero and must leave the field at 0x0f.
    int rc;
};

void PrintTo(const StoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptionStore : public ::testing::TestWithParam<StoreCase> {};

// Runs every row through the int and the long store, which must agree in result and return code.
TEST_P(OptionStore, CombinesByOperator)
{
    const StoreCase& c = GetParam();
    int field = 0x0f;
    int32_t longField = 0x0f;
    // The row carries the address of the local variable, and the store writes through it. That is
    // why the results are read from field and longField.
    DbIndexOption row = {"x", 0, c.argInfo, &field, 0, nullptr, nullptr};
    DbIndexOption longRow = {"y", 0, c.argInfo, &longField, 0, nullptr, nullptr};
    EXPECT_EQ(dbiOptionStoreInt(&row, c.argInfo, c.value), c.rc);
    EXPECT_EQ(dbiOptionStoreLong(&longRow, c.argInfo, c.value), c.rc);
    EXPECT_EQ(field, c.expected);
    EXPECT_EQ(longField, c.expected);
}

// Worked from 0x0f: or with 0x30 gives 0x3f, and with 0x03 gives 0x03, xor with 0x05 gives 0x0a,
// and with the complement of 0x01 gives 0x0e. A plain set with NOT stores ~0, which is -1. Two
// operators at once are refused.
const StoreCase kStoreCases[] = {
    {"Set", DBI_ARG_INT, 0x30, 0x30, 0},
    {"Or", DBI_ARG_OR | DBI_ARG_VALUE, 0x30, 0x3f, 0},
    {"And", DBI_ARG_AND | DBI_ARG_VALUE, 0x03, 0x03, 0},
    {"Xor", DBI_ARG_XOR | DBI_ARG_VALUE, 0x05, 0x0a, 0},
    {"AndComplement", DBI_ARG_AND | DBI_ARG_NOT | DBI_ARG_VALUE, 0x01, 0x0e, 0},
    {"SetComplement", DBI_ARG_NOT | DBI_ARG_INT, 0, -1, 0},
    {"TwoOperators", DBI_ARG_OR | DBI_ARG_AND | DBI_ARG_VALUE, 0x30, 0x0f, -19},
};

INSTANTIATE_TEST_SUITE_P(Operators, OptionStore, ::testing::ValuesIn(kStoreCases),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

// A row whose field pointer is NULL is accepted with 0; the store must not write through the
// pointer.
TEST(OptionStoreRow, WithoutFieldStoresNothing)
{
    DbIndexOption row = {"x", 0, DBI_ARG_INT, nullptr, 0, nullptr, nullptr};
    EXPECT_EQ(dbiOptionStoreInt(&row, DBI_ARG_INT, 5), 0);
    EXPECT_EQ(dbiOptionStoreLong(&row, DBI_ARG_LONG, 5), 0);
}

struct FlagsCase {
    const char* name;
    int flags;
    // Chooses the set of names: nonzero reads the bits as flags of an environment open, zero as
    // flags of a database open.
    int isEnvironment;
    const char* text;
};

void PrintTo(const FlagsCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlagsText : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(FlagsText, NamesKnownBitsThenTheRest)
{
    const FlagsCase& c = GetParam();
    EXPECT_STREQ(dbiFlagsToText(c.flags, c.isEnvironment), c.text);
}

// The text follows the formatter's own order, not the order of the operands: DB_RDONLY | DB_THREAD
// | DB_CREATE gives "create:thread:rdonly". Bits without a name are gathered into one hexadecimal
// number at the end, and 0 gives an empty string.
const FlagsCase kFlagsCases[] = {
    {"VerifyEnvironment", DB_CREATE | DB_INIT_MPOOL | DB_USE_ENVIRON | DB_PRIVATE, 1,
     "create:mpool:use_environ:private"},
    {"UnknownDatabaseBits", 0x40000000, 0, "0x40000000"},
    {"SharedThenDatabase", DB_RDONLY | DB_THREAD | DB_CREATE, 0, "create:thread:rdonly"},
    {"NamesThenRemainder", DB_INIT_CDB | 0x40000000, 1, "cdb:0x40000000"},
    {"SameBitsReadPerField", DB_INIT_MPOOL, 1, "mpool"},
    {"None", 0, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Flags, FlagsText, ::testing::ValuesIn(kFlagsCases),
                         [](const ::testing::TestParamInfo<FlagsCase>& info) { return info.param.name; });

}  // namespace
