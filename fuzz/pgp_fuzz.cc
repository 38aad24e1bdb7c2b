// Feeds arbitrary bytes to the OpenPGP readers: as binary packets (with a
// verification record, printing on for half of the inputs), as an armor
// file, and as the text of a public key block; decoded armor is walked too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "armor.h"
#include "pgp.h"

namespace {

void walk(const uint8_t* data, size_t size, int print)
{
    // An exact copy, so that a read past the end is seen.
    std::vector<uint8_t> exact(data, data + size);
    PgpVerifyData* dig = pgpNewVerifyData();
    (void)pgpReadPackets(exact.data(), exact.size(), dig, print);
    pgpFreeVerifyData(dig);
}

void readArmorText(const std::string& text)
{
    int mfd = memfd_create("pgpfuzz", 0);
    if (mfd < 0)
        return;
    if (write(mfd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        std::string path = "/proc/self/fd/" + std::to_string(mfd);
        uint8_t* packets = nullptr;
        size_t length = 0;
        if (pgpReadArmor(path.c_str(), &packets, &length) == 2) {
            walk(packets, length, 0);
            free(packets);
        }
    }
    close(mfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    walk(data, size, size > 0 && (data[size - 1] & 1));
    std::string text(reinterpret_cast<const char*>(data), size);
    readArmorText(text);
    readArmorText("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + text);
    return 0;
}
