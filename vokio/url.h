// The kind of a path text and the path part of a URL.
#ifndef VOK_VOKIO_URL_H
#define VOK_VOKIO_URL_H

enum UrlType {
    URL_PLAIN = 0,  // no recognised prefix, NULL or empty
    URL_DASH = 1,   // any text beginning with '-': standard input or output
    URL_FILE = 2,   // "file://"
    URL_FTP = 3,    // "ftp://"
    URL_HTTP = 4,   // "http://"
};

UrlType urlTypeOf(const char* text);
// Returns the kind; *path (when given) points into text at the path part.
UrlType urlPath(const char* text, const char** path);

#endif
