// Servers on 127.0.0.1 for the network tests: the Python FTP and HTTP
// servers of this folder run as child processes, and a scripted fake server
// runs in a thread for replies real servers give only on their own terms.
#ifndef VOK_TESTS_SUPPORT_NETSERVER_H
#define VOK_TESTS_SUPPORT_NETSERVER_H

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A Python server script of tests/support, started with its arguments; it
// prints its port first. Stopped (and waited for) by the destructor.
class PyServer {
public:
    PyServer(const std::string& script, const std::vector<std::string>& args);
    ~PyServer();
    PyServer(const PyServer&) = delete;
    PyServer& operator=(const PyServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// One accepted connection of the fake server. Every wait is bounded.
class FakeConn {
public:
    explicit FakeConn(int fd) : fd_(fd) {}
    void send(const std::string& bytes);
    // One line up to LF (kept), "" at end of data or after the time-out.
    std::string readLine();
    // Exactly n bytes, fewer at end of data or after the time-out.
    std::string readBytes(size_t n);
    // Urgent (out-of-band) byte when one is pending within the time-out.
    int readUrgent();
    // A data listener on 127.0.0.1; returns its port. acceptData() takes
    // the first connection to it.
    int listenData();
    FakeConn acceptData();
    void close();
    int fd() const { return fd_; }

private:
    int fd_;
    int dataListen_ = -1;
};

// Listens on 127.0.0.1; each accepted connection (up to `connections`)
// runs the script in turn. Everything the client sends is read by the
// script; the destructor joins the thread.
class FakeServer {
public:
    using Script = std::function<void(FakeConn& conn, int index)>;
    FakeServer(Script script, int connections = 1);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // Lines the scripts recorded, in order.
    void note(const std::string& text);
    std::vector<std::string> notes();

private:
    int listen_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int closedLoopbackPort();

// Seconds every fake-server wait lasts at most.
inline constexpr int kFakeTimeoutSecs = 10;

#endif
