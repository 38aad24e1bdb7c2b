// The mode string of directory listings.
#include "modestr.h"

#include "vokutil.h"

// Starts from ten dashes and overwrites single positions: the type letter, the nine permission
// letters, then the special bits, which must come last because they replace an execute position.
char* vokModeString(int mode)
{
    char* text = vokStrdup("----------");
    switch (mode & 0xf000) {
    case 0x4000:
        text[0] = 'd';
        break;
    case 0xa000:
        text[0] = 'l';
        break;
    case 0x1000:
        text[0] = 'p';
        break;
    case 0xc000:
        text[0] = 's';
        break;
    case 0x2000:
        text[0] = 'c';
        break;
    case 0x6000:
        text[0] = 'b';
        break;
    default:
        break;
    }
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) {
        // The mask moves from owner read to others' execute, so 0644 gives "rw-r--r--".
        if (mode & (0400 >> i))
            text[1 + i] = letters[i];
    }
    if (mode & 04000)
        text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000)
        text[6] = (mode & 010) ? 's' : 'S';
    if (mode & 01000)
        text[9] = (mode & 01) ? 't' : 'T';
    return text;
}
