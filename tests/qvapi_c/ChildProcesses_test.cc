// What a host's child process inherits of the library: nothing. A host that runs a program
// (fork and exec) while the library holds a listener, an accepted socket, a client connection, a
// UDP socket, the API trace file and a component trace file: the program's own descriptors name
// none of them, and the listener's port is free again once the host closes it, whatever the
// child still runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "FreshDir.h"
#include "QVApi.h"
#include "TCPUtil.h"
#include "TFTrace.h"

namespace {

// Descriptor number to what it names ("socket:[inode]", a path), for this process.
std::map<int, std::string> OwnDescriptors() {
    std::map<int, std::string> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0) fds[std::atoi(e->d_name)] = target;
        }
        closedir(d);
    }
    return fds;
}

// What the descriptors of a program run by the shell name, one a line, as the program sees them.
std::set<std::string> ChildDescriptors() {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::set<std::string> names;
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        names.insert(text.substr(from, nl - from));
    return names;
}

int PortOf(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
}

TEST(ChildProcesses, InheritNoneOfTheLibrarysDescriptors) {
    qvtest::FreshDir dir("qvchild");
    char* home = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const std::map<int, std::string> before = OwnDescriptors();

    char host[64] = {};
    const int listener = MakeServerConnection(DT_DOMAIN_TCP, "127.0.0.1", 0, host);
    ASSERT_GE(listener, 0);
    const int port = PortOf(listener);
    const int client = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 8192, host);
    ASSERT_GE(client, 0);
    int accepted = -1;
    for (int i = 0; i < 100 && accepted < 0; ++i) {
        if (ConnectPending(listener) != 0) accepted = AcceptClientConnection(DT_DOMAIN_TCP, listener, 8192, host);
        if (accepted < 0) usleep(10000);
    }
    ASSERT_GE(accepted, 0);
    const int udp = CreateUDPSocket();
    ASSERT_GE(udp, 0);
    QVSetTraceMode(nullptr, QVLevel_Error, 0, 1, 0, 0);
    QVTrace(QVSource_API, QVLevel_Error, "a line that opens the API trace file");
    const TFHandle tf = TFCreate(const_cast<char*>("child"), 0, 1);
    ASSERT_GE(tf, 0);
    TFLog(tf, const_cast<char*>("a line\n"), 7);

    // The library's own: everything opened since, four sockets and the two files among them.
    std::set<std::string> library;
    int sockets = 0, files = 0;
    for (const auto& [fd, name] : OwnDescriptors()) {
        if (before.count(fd) != 0 && before.at(fd) == name) continue;
        if (name.rfind("/proc/", 0) == 0) continue;  // the look of the listing itself
        library.insert(name);
        sockets += name.rfind("socket:", 0) == 0;
        files += name.rfind(dir.Path(), 0) == 0;
    }
    EXPECT_EQ(sockets, 4);
    EXPECT_EQ(files, 2);

    const std::set<std::string> child = ChildDescriptors();
    EXPECT_FALSE(child.empty());
    for (const std::string& name : library) EXPECT_EQ(child.count(name), 0u) << name << " is open in the child";

    KillSocket(accepted);
    KillSocket(client);
    KillSocket(listener);
    KillSocket(udp);

    // A child that outlives a listener does not keep its port taken (a listener that never had a
    // connection leaves nothing behind that would).
    const int alone = MakeServerConnection(DT_DOMAIN_TCP, "127.0.0.1", 0, host);
    ASSERT_GE(alone, 0);
    const int alonePort = PortOf(alone);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    KillSocket(alone);
    const int again = MakeServerConnection(DT_DOMAIN_TCP, "127.0.0.1", alonePort, host);
    EXPECT_GE(again, 0) << "port " << alonePort << " still taken";
    if (again >= 0) KillSocket(again);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);

    TFClose(tf);
    EXPECT_EQ(chdir(home), 0);
    std::free(home);
}

}  // namespace
