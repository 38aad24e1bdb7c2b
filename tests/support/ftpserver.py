#!/usr/bin/python3
# An FTP server for the tests on 127.0.0.1: ftpserver.py HOME USER PASSWORD
# [MASQUERADE]. Prints its port on the first line of standard output, then
# serves until it is stopped. "NLST -la" answers in "ls -l" form.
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
        if os.path.basename(path) == "-la":
            return self.ftp_LIST(os.path.dirname(path))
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
