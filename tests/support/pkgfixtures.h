// Package files of every shape the section tools meet, each with what the
// signature and header tools are to write for it.
#ifndef VOK_TESTS_SUPPORT_PKGFIXTURES_H
#define VOK_TESTS_SUPPORT_PKGFIXTURES_H

#include <ostream>
#include <string>
#include <vector>

#include "support/pkgwriter.h"

namespace pkgfix {

struct Fixture {
    std::string name;
    pkgw::Package package;  // the sections as the file holds them
    std::string signatureOut;  // voksignature's output
    std::string headerOut;     // vokheader's output
    // Whether the lead, signatureOut, headerOut and the payload put
    // together give the file again (headers with a region, kinds 0, 1, 5
    // and 6); else they give the file with the loader's region added.
    bool splitsExactly;
    std::vector<pkgw::CpioFile> files;  // the payload's files
    pkgw::Compressor compressor;
    bool payloadIsArchive;  // false: an empty payload
};

// Test names, not bytes, in failure reports.
inline void PrintTo(const Fixture& f, std::ostream* os)
{
    *os << f.name;
}

// A lead of that major version and signature kind.
std::string leadOf(int major, int kind);

// The files of the sample payloads.
std::vector<pkgw::CpioFile> sampleFiles();

std::vector<Fixture> fixtures();

}  // namespace pkgfix

#endif
