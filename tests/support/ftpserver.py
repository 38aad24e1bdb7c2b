#!/usr/bin/python3
# An FTP server for the tests on 127.0.0.1: ftpserver.py HOME USER PASSWORD
# [MASQUERADE]. Prints its port on the first line of standard output, then
# serves until it is stopped. "NLST -la" answers in "ls -l" form.
import fnmatch
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer


class Handler(FTPHandler):
    def ftp_NLST(self, path):
        # "-la" arrives as a path below the current directory.
        base = os.path.basename(path)
        if base == "-la":
            return self.ftp_LIST(os.path.dirname(path))
        if any(c in base for c in "*?["):
            # A pattern in the last component: the matching names.
            where = os.path.dirname(path)
            try:
                names = sorted(n for n in os.listdir(where) if fnmatch.fnmatch(n, base))
            except OSError as err:
                self.respond("550 %s." % err.strerror)
                return None
            data = "".join(n + "\r\n" for n in names)
            self.push_dtp_data(data.encode("utf8"), cmd="NLST")
            return where
        return FTPHandler.ftp_NLST(self, path)


def main():
    config_logging(level=logging.ERROR)
    home, user, password = sys.argv[1:4]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, home, perm="elradfmwMT")
    Handler.authorizer = authorizer
    if len(sys.argv) > 4:
        # The passive replies name this address; clients must not follow it.
        Handler.masquerade_address = sys.argv[4]
    Handler.banner = "vok test server ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    server.max_cons = 64
    print(server.address[1], flush=True)
    server.serve_forever(timeout=0.5, blocking=True)


if __name__ == "__main__":
    main()
