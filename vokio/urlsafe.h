// Printing URLs without their secrets.
#ifndef VOK_VOKIO_URLSAFE_H
#define VOK_VOKIO_URLSAFE_H

#include <string>

// The text with the password of a "user:password@" part masked; other texts
// unchanged. Every trace or message that shows a path or URL uses it.
std::string urlSafeText(const char* text);

#endif
