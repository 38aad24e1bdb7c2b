#include "netserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string supportDir()
{
    const char* src = getenv("VOK_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/support/";
}

bool waitFor(int fd, short events, int secs)
{
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, secs * 1000);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

int listenLoopback(int* port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || listen(s, 8) < 0) {
        ::close(s);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return s;
}

int acceptBounded(int listener)
{
    if (listener < 0 || !waitFor(listener, POLLIN, kFakeTimeoutSecs))
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

int closedLoopbackPort()
{
    int port = -1;
    int s = listenLoopback(&port);
    ::close(s);
    return port;
}

PyServer::PyServer(const std::string& script, const std::vector<std::string>& args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        std::string path = supportDir() + script;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("/usr/bin/python3"));
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (line.size() < 16 && waitFor(out[0], POLLIN, kFakeTimeoutSecs) && read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    port_ = atoi(line.c_str());
}

PyServer::~PyServer()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return;
        usleep(100 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

void FakeConn::send(const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size() && waitFor(fd_, POLLOUT, kFakeTimeoutSecs)) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

std::string FakeConn::readLine()
{
    std::string line;
    char c;
    while (line.size() < 65536 && waitFor(fd_, POLLIN, kFakeTimeoutSecs)) {
        ssize_t n = recv(fd_, &c, 1, 0);
        if (n <= 0)
            break;
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

std::string FakeConn::readBytes(size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n && waitFor(fd_, POLLIN, kFakeTimeoutSecs)) {
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = recv(fd_, buf, want, 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

int FakeConn::readUrgent()
{
    for (int i = 0; i < kFakeTimeoutSecs * 10; i++) {
        unsigned char c;
        if (recv(fd_, &c, 1, MSG_OOB | MSG_DONTWAIT) == 1)
            return c;
        usleep(100 * 1000);
    }
    return -1;
}

int FakeConn::listenData()
{
    int port = -1;
    dataListen_ = listenLoopback(&port);
    return port;
}

FakeConn FakeConn::acceptData()
{
    int fd = acceptBounded(dataListen_);
    ::close(dataListen_);
    dataListen_ = -1;
    return FakeConn(fd);
}

void FakeConn::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (dataListen_ >= 0)
        ::close(dataListen_);
    dataListen_ = -1;
}

FakeServer::FakeServer(Script script, int connections)
{
    listen_ = listenLoopback(&port_);
    thread_ = std::thread([this, script, connections] {
        for (int i = 0; i < connections; i++) {
            int fd = acceptBounded(listen_);
            if (fd < 0)
                break;
            FakeConn conn(fd);
            script(conn, i);
            conn.close();
        }
    });
}

FakeServer::~FakeServer()
{
    thread_.join();
    if (listen_ >= 0)
        ::close(listen_);
}

void FakeServer::note(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(text);
}

std::vector<std::string> FakeServer::notes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
}
