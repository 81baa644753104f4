/*
 * Gives each test a PostgreSQL 15 server of its own, run as an unprivileged user, reached only
 * through a Unix socket in a temporary directory. Its data directory is copied from a machine-wide
 * template that initdb makes once per kind. PgCluster builds the data and starts the server from
 * its constructor: ready_ holds the outcome, and error_ holds the last failure together with the
 * server's log. PgFrontDoor puts a second socket directory in front of a cluster. A serving thread
 * decides for each connection whether to close it, answer as a server that is starting up, or
 * relay its bytes to the real server on a thread of its own. Tests script those answers, read how
 * often each was given, and sever relayed connections with cut().
 */
#include "pgCluster.h"
#include "sandbox.h"

#include <libpq-fe.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "asUser.h"
#include "command.h"

namespace sandbox {

namespace {

// Both initdb and postgres are taken from this one directory, so the template and the server
// always match.
constexpr const char *kBin = "/usr/lib/postgresql/15/bin/";

// In the child: gives up root for the unprivileged user, sends standard
// output and error to the log, and runs the program.
[[noreturn]] void execAsServerUser(const std::vector<std::string> &argv, const std::string &logPath, bool dieWithParent)
{
    // Groups are dropped and the gid set before setuid, since an unprivileged process can no
    // longer change its groups. Exit 126 lets the parent tell this failure apart from a failed
    // exec (127).
    if (setgroups(0, nullptr) != 0 || setgid(kNobodyGid) != 0 || setuid(kNobodyUid) != 0) {
        _exit(126);
    }
    if (dieWithParent) {
        // After the change of user, which clears it: a fast shutdown when the
        // test process dies.
        prctl(PR_SET_PDEATHSIG, SIGINT);
    }
    // Output is appended, so initdb's and the server's output collect in the one file that log()
    // reads.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    // Standard input comes from /dev/null, so nothing the child does can read the test's terminal.
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
    }
    std::vector<char *> args;
    for (const auto &a : argv) {
        // execv takes char *; the strings stay alive in argv until exec replaces the process.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

} // namespace

PgCluster::PgCluster(Options options) : options_(options)
{
    // On any failure below the constructor returns with error_ set and start() is never called.
    char templ[] = "/tmp/gwtest-pg-XXXXXX";
    if (!mkdtemp(templ)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = templ;
    // The server's user must own this directory, since the server writes its socket, its log and
    // the copied data here.
    if (chown(dir_.c_str(), kNobodyUid, kNobodyGid) != 0 || chmod(dir_.c_str(), 0700) != 0) {
        error_ = "cannot give " + dir_ + " to the server's user: " + std::strerror(errno);
        return;
    }
    if (!makeData()) {
        return;
    }
    ready_ = start();
}

// initdb takes a second or more of CPU and several of wall time on a busy
// machine, and the suite starts a cluster for each of some thirty tests, in
// two trees. So each kind of cluster (trust, password) is made once on the
// machine, and each test's data directory is a copy of it (cp -a: the
// server's user keeps its files): every test still has a server and a
// database of its own. The templates are kept in /var/tmp (a test's /tmp is
// its own, and the server's user may not reach a build tree under /root);
// the name says the server's version and how it was made. A template is made
// under a name of its own and renamed into place, so that tests starting at
// once never copy half of one; when two make it at once, the second one's is
// thrown away.
bool PgCluster::makeData()
{
    const std::string root = "/var/tmp/gwtest-pg-templates";
    // The kind is the template's cache key. Only the existence of PG_VERSION is checked, so a
    // template made with other initdb options needs a new name.
    const std::string kind = options_.password ? "15-password-1" : "15-trust-1";
    const std::string made = root + "/" + kind;
    struct stat st {};
    if (stat((made + "/data/PG_VERSION").c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        std::string name = root + "/" + kind + ".XXXXXX";
        // mkdtemp replaces the XXXXXX in name's own buffer, so name then holds the real path.
        if (mkdtemp(name.data()) == nullptr) {
            error_ = "mkdtemp in " + root + ": " + std::strerror(errno);
            return false;
        }
        if (chown(name.c_str(), kNobodyUid, kNobodyGid) != 0 || chmod(name.c_str(), 0700) != 0) {
            error_ = "cannot give " + name + " to the server's user: " + std::strerror(errno);
            std::filesystem::remove_all(name, ec);
            return false;
        }
        std::vector<std::string> initdb = {std::string(kBin) + "initdb",
                                           "-D",
                                           name + "/data",
                                           "-U",
                                           kSuperuser,
                                           "--no-sync",
                                           "-E",
                                           "UTF8",
                                           "--locale=C"};
        if (options_.password) {
            const std::string pwfile = name + "/pw";
            // The password file is written as root and then handed to the server's user, so that
            // initdb running as that user can read it.
            std::ofstream(pwfile) << kPassword << "\n";
            if (chown(pwfile.c_str(), kNobodyUid, kNobodyGid) != 0) {
                error_ = "cannot give the password file to the server's user";
                std::filesystem::remove_all(name, ec);
                return false;
            }
            initdb.insert(initdb.end(), {"--auth=scram-sha-256", "--pwfile=" + pwfile});
        } else {
            initdb.emplace_back("--auth=trust");
        }
        const bool initialised = runAsServerUser(initdb);
        // rename fails when another test has already put a template at this name. The copy made
        // here is then removed and the other one is used; only a failed initdb is an error.
        if (!initialised || rename(name.c_str(), made.c_str()) != 0) {
            std::filesystem::remove_all(name, ec); // failed, or another test's came first
            if (!initialised) {
                return false;
            }
        }
    }
    // cp -a keeps owner and modes, so the copy still belongs to the server's user. The paths are
    // quoted for the shell.
    const CommandRun copy = runCommand("cp -a '" + made + "/data' '" + dir_ + "/data'");
    if (copy.status != 0) {
        error_ = "cannot copy the cluster made in " + made + ":\n" + copy.out;
        return false;
    }
    return true;
}

PgCluster::~PgCluster()
{
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool PgCluster::runAsServerUser(const std::vector<std::string> &argv)
{
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        execAsServerUser(argv, dir_ + "/log", false);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal or exiting non-zero counts as failure, and the log explains it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error_ = argv[0] + " failed:\n" + log();
        return false;
    }
    return true;
}

bool PgCluster::start()
{
    // start() does nothing while a server runs, so calling it again after stop() is the way to
    // restart.
    if (pid_ > 0) {
        return true;
    }
    // -k puts the socket in dir_; an empty listen_addresses leaves TCP off, so clients can only
    // reach the socket.
    const std::vector<std::string> argv = {std::string(kBin) + "postgres",
                                           "-D",
                                           dir_ + "/data",
                                           "-k",
                                           dir_,
                                           "-c",
                                           "listen_addresses=",
                                           "-c",
                                           "fsync=off",
                                           "-c",
                                           "max_connections=50"};
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        execAsServerUser(argv, dir_ + "/log", true);
    }
    pid_ = pid;
    return waitReady();
}

bool PgCluster::waitReady()
{
    // A host that is a directory makes libpq use the Unix socket in it.
    const std::string conninfo = "host=" + dir_ + " dbname=postgres user=" + kSuperuser;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that answers at all is up (it may still refuse a password).
        if (PQping(conninfo.c_str()) == PQPING_OK) {
            return true;
        }
        int status = 0;
        // A server that ends before it answers (bad data, a port already taken) fails at once,
        // with its log.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the server ended at its start:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the server did not answer within 60 s:\n" + log();
    return false;
}

bool PgCluster::stop()
{
    if (pid_ <= 0) {
        return true;
    }
    // SIGINT asks for a fast shutdown. The process is polled every 20 ms for 30 s, then killed.
    // Either way pid_ is cleared and the result is true.
    kill(pid_, SIGINT); // fast shutdown: sessions end, everything committed stays
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return true;
}

std::string PgCluster::url(const std::string &database) const
{
    return options_.password ? url(database, kPassword) : url(database, "");
}

std::string PgCluster::url(const std::string &database, const std::string &password) const
{
    std::string u = std::string("postgresql://") + kSuperuser;
    if (!password.empty()) {
        u += ":" + password;
    }
    return u + "@/" + database + "?host=" + dir_;
}

// Returns the first column of the first row, or "" when there are no rows or on failure. error_ is
// written only on failure; exec() clears it first so that its result speaks for this call alone.
std::string PgCluster::query(const std::string &database, const std::string &sql)
{
    PGconn *conn = PQconnectdb(url(database).c_str());
    std::string value;
    if (PQstatus(conn) != CONNECTION_OK) {
        error_ = PQerrorMessage(conn);
    } else {
        PGresult *res = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(res);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            error_ = PQresultErrorMessage(res);
        } else if (PQntuples(res) > 0) {
            value = PQgetvalue(res, 0, 0);
        }
        PQclear(res);
    }
    PQfinish(conn);
    return value;
}

bool PgCluster::exec(const std::string &database, const std::string &sql)
{
    error_.clear();
    query(database, sql);
    return error_.empty();
}

// The name is double-quoted as an identifier, so its case is kept.
bool PgCluster::createDatabase(const std::string &name) { return exec("postgres", "CREATE DATABASE \"" + name + "\""); }

std::string PgCluster::log() const { return readFile(dir_ + "/log"); }

namespace {

// The socket name libpq looks for in a host directory (port 5432).
constexpr const char *kSocketName = "/.s.PGSQL.5432";

// Loops until size bytes have arrived, retrying after EINTR. False on end of stream, on an error,
// or when the socket's receive timeout runs out.
bool readAll(int fd, void *buf, size_t size)
{
    auto *p = static_cast<char *>(buf);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Four bytes, most significant first. Example: 00 00 01 02 gives 258.
uint32_t bigEndian(const unsigned char *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Reads the client's startup packet, declining SSL and GSS encryption as a
// server without them does. False when the client gave up.
bool readStartup(int fd)
{
    // Up to three packets: a client may ask for SSL and then for GSS encryption, each declined
    // with 'N', before its real startup packet. A third request in a row counts as giving up.
    for (int i = 0; i < 3; ++i) {
        unsigned char head[8];
        if (!readAll(fd, head, sizeof head)) {
            return false;
        }
        const uint32_t length = bigEndian(head);
        const uint32_t code = bigEndian(head + 4);
        // The length counts itself and the code. Bounding it keeps a malformed packet from
        // allocating a huge buffer.
        if (length < 8 || length > 10000) {
            return false;
        }
        std::vector<char> rest(length - 8);
        if (!readAll(fd, rest.data(), rest.size())) {
            return false;
        }
        if (code != 80877103 && code != 80877104) { // not an SSLRequest nor a GSSENCRequest
            return true;
        }
        if (write(fd, "N", 1) != 1) {
            return false;
        }
    }
    return false;
}

// The ErrorResponse of a server that is starting up, byte for byte.
std::string startingUpAnswer()
{
    // Each field is its type byte, its text and a NUL; one more NUL ends the list.
    std::string fields;
    for (const auto &[type, value] : {std::pair<char, const char *>{'S', "FATAL"},
                                      {'V', "FATAL"},
                                      {'C', "57P03"},
                                      {'M', "the database system is starting up"},
                                      {'F', "postmaster.c"},
                                      {'L', "2400"},
                                      {'R', "ProcessStartupPacket"}}) {
        fields += type;
        fields += value;
        fields += '\0';
    }
    fields += '\0';
    // The length counts its own four bytes and the fields, but not the leading 'E'. Example: 100
    // bytes of fields give a length of 104.
    const uint32_t length = uint32_t(fields.size() + 4);
    std::string message = "E";
    for (int shift = 24; shift >= 0; shift -= 8) {
        message += char((length >> shift) & 0xff);
    }
    return message + fields;
}

} // namespace

PgFrontDoor::PgFrontDoor(const PgCluster &cluster) : cluster_(cluster)
{
    char templ[] = "/tmp/gwtest-pgdoor-XXXXXX";
    if (!mkdtemp(templ)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = templ;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Same socket name as the server's, so a client given host=dir_ reaches this listener as if it
    // were the server.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%s", dir_.c_str(), kSocketName);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The pipe serves only to wake serve() from poll() when the door is destroyed.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("the door's socket: ") + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    listener_ = fd;
    thread_ = std::thread([this] { serve(); });
}

PgFrontDoor::~PgFrontDoor()
{
    // The serving thread is woken and joined before cut(), so no new relay can start while the
    // existing ones are being cut.
    if (thread_.joinable()) {
        if (write(wake_[1], "x", 1) != 1) {
            // The thread then ends at its next connection; nothing better to do.
        }
        thread_.join();
    }
    cut();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string PgFrontDoor::url(const std::string &database) const
{
    std::string u = cluster_.url(database);
    const std::string host = "host=" + cluster_.socketDir();
    // Swaps the cluster's socket directory for the door's in the cluster's own URL, so user,
    // password and database stay the same.
    return u.replace(u.find(host), host.size(), "host=" + dir_);
}

// The answers in first are used one per connection, in order; once they are used up, always
// answers every connection.
void PgFrontDoor::answer(Answer always, std::vector<Answer> first)
{
    std::lock_guard lock(mu_);
    always_ = always;
    next_.assign(first.begin(), first.end());
}

int PgFrontDoor::answered(Answer answer) const
{
    std::lock_guard lock(mu_);
    return counts_[int(answer)];
}

void PgFrontDoor::cut()
{
    // The relay threads are moved out under the lock and joined after it is released, because each
    // relay takes mu_ as it ends and would otherwise wait forever.
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mu_);
        for (int fd : relayed_) {
            // shutdown, not close: each descriptor stays valid until its own relay closes it.
            shutdown(fd, SHUT_RDWR); // the relay sees the end, closes both and ends
        }
        relayed_.clear();
        relays.swap(relays_);
    }
    for (auto &t : relays) {
        t.join();
    }
}

void PgFrontDoor::serve()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe is checked first, so destruction wins over a waiting connection.
        if (fds[1].revents) {
            return;
        }
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // handle() runs on this thread, so a starting-up answer delays the next accept by up
            // to its 5 s timeout; only relays get threads of their own.
            handle(client);
        }
    }
}

void PgFrontDoor::handle(int client)
{
    Answer answer;
    {
        std::lock_guard lock(mu_);
        answer = next_.empty() ? always_ : next_.front();
        if (!next_.empty()) {
            next_.pop_front();
        }
        // The count is taken when the answer is chosen, even when the client goes away before
        // hearing it.
        ++counts_[int(answer)];
    }
    // The connection is closed before anything is read: the client sees a server that is gone.
    if (answer == Answer::kGone) {
        close(client);
        return;
    }
    if (answer == Answer::kStartingUp) {
        // The receive timeout keeps a client that sends nothing from holding the serving thread
        // for more than 5 s.
        timeval wait{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (readStartup(client)) {
            const std::string reply = startingUpAnswer();
            if (send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) {
                // The client went away first: it learns nothing either way.
            }
        }
        close(client);
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%s", cluster_.socketDir().c_str(), kSocketName);
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If the real server cannot be reached, the client is only closed.
    if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (server >= 0) {
            close(server);
        }
        close(client);
        return;
    }
    // Both descriptors and the thread are registered under one lock, so cut() finds all of them
    // together.
    std::lock_guard lock(mu_);
    relayed_.insert(relayed_.end(), {client, server});
    relays_.emplace_back([this, client, server] { relay(client, server); });
}

void PgFrontDoor::relay(int client, int server)
{
    char buf[16384];
    for (bool open = true; open;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            // After EINTR the loop polls again; any other poll error ends the relay.
            open = errno == EINTR;
            continue;
        }
        for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // A read of 0 or less, or a short send, ends both directions together.
            open = n > 0 && send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) == n;
        }
    }
    std::lock_guard lock(mu_);
    // The descriptors leave relayed_ before they are closed, so cut() never shuts down a number
    // the system has already reused.
    std::erase(relayed_, client);
    std::erase(relayed_, server);
    close(client);
    close(server);
}

} // namespace sandbox
