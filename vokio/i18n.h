// The message catalogue: every text the library prints passes through _().
#ifndef VOK_VOKIO_I18N_H
#define VOK_VOKIO_I18N_H

#include <libintl.h>

#ifndef VOK_TEXTDOMAIN
#define VOK_TEXTDOMAIN "vok"
#endif

#define _(text) dgettext(VOK_TEXTDOMAIN, text)
#define N_(text) text

#endif
