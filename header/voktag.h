// Tag numbers of header entries, the named tag table and the lookups
// between tag names and numbers.
#ifndef VOK_HEADER_VOKTAG_H
#define VOK_HEADER_VOKTAG_H

#include <cstdint>

// The numbers are part of the on-disk format: they are written into every
// header blob. An alias shares its primary's number.
enum VokTag : int32_t {
    VOKTAG_HEADERIMAGE = 61,
    VOKTAG_HEADERSIGNATURES = 62,
    VOKTAG_HEADERIMMUTABLE = 63,
    VOKTAG_HEADERREGIONS = 64,
    VOKTAG_HEADERI18NTABLE = 100,
    VOKTAG_SIGSIZE = 257,
    VOKTAG_SIGPGP = 259,
    VOKTAG_SIGMD5 = 261,
    VOKTAG_SIGGPG = 262,
    VOKTAG_SHA1HEADER = 265,
    VOKTAG_NAME = 1000,
    VOKTAG_VERSION = 1001,
    VOKTAG_RELEASE = 1002,
    VOKTAG_EPOCH = 1003,
    VOKTAG_SERIAL = 1003,
    VOKTAG_SUMMARY = 1004,
    VOKTAG_DESCRIPTION = 1005,
    VOKTAG_BUILDTIME = 1006,
    VOKTAG_BUILDHOST = 1007,
    VOKTAG_INSTALLTIME = 1008,
    VOKTAG_SIZE = 1009,
    VOKTAG_DISTRIBUTION = 1010,
    VOKTAG_VENDOR = 1011,
    VOKTAG_GIF = 1012,
    VOKTAG_XPM = 1013,
    VOKTAG_LICENSE = 1014,
    VOKTAG_COPYRIGHT = 1014,
    VOKTAG_PACKAGER = 1015,
    VOKTAG_GROUP = 1016,
    VOKTAG_SOURCE = 1018,
    VOKTAG_PATCH = 1019,
    VOKTAG_URL = 1020,
    VOKTAG_OS = 1021,
    VOKTAG_ARCH = 1022,
    VOKTAG_PREIN = 1023,
    VOKTAG_POSTIN = 1024,
    VOKTAG_PREUN = 1025,
    VOKTAG_POSTUN = 1026,
    VOKTAG_OLDFILENAMES = 1027,
    VOKTAG_FILESIZES = 1028,
    VOKTAG_FILESTATES = 1029,
    VOKTAG_FILEMODES = 1030,
    VOKTAG_FILERDEVS = 1033,
    VOKTAG_FILEMTIMES = 1034,
    VOKTAG_FILEMD5S = 1035,
    VOKTAG_FILELINKTOS = 1036,
    VOKTAG_FILEFLAGS = 1037,
    VOKTAG_FILEUSERNAME = 1039,
    VOKTAG_FILEGROUPNAME = 1040,
    VOKTAG_ICON = 1043,
    VOKTAG_SOURCEVOK = 1044,
    VOKTAG_FILEVERIFYFLAGS = 1045,
    VOKTAG_ARCHIVESIZE = 1046,
    VOKTAG_PROVIDENAME = 1047,
    VOKTAG_PROVIDES = 1047,
    VOKTAG_REQUIREFLAGS = 1048,
    VOKTAG_REQUIRENAME = 1049,
    VOKTAG_REQUIREVERSION = 1050,
    VOKTAG_CONFLICTFLAGS = 1053,
    VOKTAG_CONFLICTNAME = 1054,
    VOKTAG_CONFLICTVERSION = 1055,
    VOKTAG_EXCLUDEARCH = 1059,
    VOKTAG_EXCLUDEOS = 1060,
    VOKTAG_EXCLUSIVEARCH = 1061,
    VOKTAG_EXCLUSIVEOS = 1062,
    VOKTAG_VOKVERSION = 1064,
    VOKTAG_TRIGGERSCRIPTS = 1065,
    VOKTAG_TRIGGERNAME = 1066,
    VOKTAG_TRIGGERVERSION = 1067,
    VOKTAG_TRIGGERFLAGS = 1068,
    VOKTAG_TRIGGERINDEX = 1069,
    VOKTAG_VERIFYSCRIPT = 1079,
    VOKTAG_CHANGELOGTIME = 1080,
    VOKTAG_CHANGELOGNAME = 1081,
    VOKTAG_CHANGELOGTEXT = 1082,
    VOKTAG_PREINPROG = 1085,
    VOKTAG_POSTINPROG = 1086,
    VOKTAG_PREUNPROG = 1087,
    VOKTAG_POSTUNPROG = 1088,
    VOKTAG_BUILDARCHS = 1089,
    VOKTAG_OBSOLETENAME = 1090,
    VOKTAG_OBSOLETES = 1090,
    VOKTAG_VERIFYSCRIPTPROG = 1091,
    VOKTAG_TRIGGERSCRIPTPROG = 1092,
    VOKTAG_COOKIE = 1094,
    VOKTAG_FILEDEVICES = 1095,
    VOKTAG_FILEINODES = 1096,
    VOKTAG_FILELANGS = 1097,
    VOKTAG_PREFIXES = 1098,
    VOKTAG_INSTPREFIXES = 1099,
    VOKTAG_PROVIDEFLAGS = 1112,
    VOKTAG_PROVIDEVERSION = 1113,
    VOKTAG_OBSOLETEFLAGS = 1114,
    VOKTAG_OBSOLETEVERSION = 1115,
    VOKTAG_DIRINDEXES = 1116,
    VOKTAG_BASENAMES = 1117,
    VOKTAG_DIRNAMES = 1118,
    VOKTAG_OPTFLAGS = 1122,
    VOKTAG_DISTURL = 1123,
    VOKTAG_PAYLOADFORMAT = 1124,
    VOKTAG_PAYLOADCOMPRESSOR = 1125,
    VOKTAG_PAYLOADFLAGS = 1126,
    VOKTAG_MULTILIBS = 1127,
    VOKTAG_INSTALLTID = 1128,
    VOKTAG_REMOVETID = 1129,
    VOKTAG_KWBPLATFORM = 1131,
    VOKTAG_PLATFORM = 1132,
    // Tags with no name in the table: they never appear in query formats or
    // index lists by name.
    VOKTAG_OLDVERIFYSCRIPT = 15,  // an old first tag, loaded as 1079
    VOKTAG_SIGBROKENMD5_1 = 258,
    VOKTAG_SIGBROKENMD5_2 = 260,
    VOKTAG_SIGPGP5 = 263,
    VOKTAG_OLDFILEOWNERS = 1031,
    VOKTAG_OLDFILEGROUPS = 1032,
    VOKTAG_SINGLEPREFIX = 1056,
    VOKTAG_INSTPREFIX = 1058,  // an old single install prefix
    VOKTAG_ISSOURCE = 1106,
    VOKTAG_PRIORDIRINDEXES = 1119,
    VOKTAG_PRIORBASENAMES = 1120,
    VOKTAG_PRIORDIRNAMES = 1121,
};

// The database's own indexes share the number space below the header tags.
enum DbiPseudoTag : int32_t {
    DBI_PACKAGES = 0,
    DBI_DEPENDS = 1,
    DBI_LABEL = 2,
    DBI_ADDED = 3,
    DBI_REMOVED = 4,
    DBI_AVAILABLE = 5,
};

struct TagTableEntry {
    const char* name;  // "VOKTAG_..."; NULL in the end pair
    int32_t val;
};

// The named tags in ascending number order, each alias right after its
// primary, then the end pair {NULL, 0}.
extern const TagTableEntry tagTable[];
extern const int tagTableSize;  // named pairs, without the end pair

// The display name of a tag ("Name", "Headeri18ntable", "Packages"), or
// "(unknown)". The text lives in one static buffer that the next call
// overwrites; copy it to keep it.
const char* vokTagName(int32_t tag);

// The number of a tag name given without its "VOKTAG_" prefix, in any case
// of 'A' to 'Z' ("basenames", "BaseNames"); the database names "Packages",
// "Depends", "Added", "Removed" and "Available" match only as written.
// -1 when the name is not known.
int32_t vokTagValue(const char* name);

#endif
