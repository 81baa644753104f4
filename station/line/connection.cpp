// libpq, and only here: connecting (and judging a failed connect: down or
// starting up is "unreachable", a server that says no is "refused"),
// queries with parameters, and the words of libpq's errors made one line.
#include "line/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace station::line {

namespace {

// libpq's messages end with a newline and may span lines ("...failed:
// Connection refused\n\tIs the server running..."): one line for a notice.
std::string trimmed(const std::string &text)
{
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\t') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// Keywords the station sets before the caller's string, so that the string
// may override them: a connect that gives up, and TCP keep-alives and a user
// time-out so that a query on a dead network link ends instead of hanging the
// forwarder (they do not apply to Unix sockets).
struct Defaults {
    std::vector<const char *> keys;
    std::vector<const char *> values;
};

Defaults connectDefaults(const std::string &url, const std::string &applicationName)
{
    Defaults d;
    d.keys = {"connect_timeout",     "keepalives",       "keepalives_idle",
              "keepalives_interval", "keepalives_count", "tcp_user_timeout",
              "application_name",    "dbname",           nullptr};
    d.values = {"10", "1", "10", "5", "3", "30000", applicationName.c_str(), url.c_str(), nullptr};
    return d;
}

} // namespace

struct PgResult::Handle {
    explicit Handle(PGresult *r) : res(r) {}
    ~Handle() { PQclear(res); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    PGresult *res;
};

struct PgConn::Handle {
    explicit Handle(PGconn *c) : conn(c) {}
    ~Handle() { PQfinish(conn); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    PGconn *conn;
};

PgResult::PgResult() = default;
PgResult::PgResult(PgResult &&other) noexcept = default;
PgResult &PgResult::operator=(PgResult &&other) noexcept = default;
PgResult::~PgResult() = default;

int PgResult::rows() const { return handle_ && handle_->res ? PQntuples(handle_->res) : 0; }

bool PgResult::isNull(int row, int col) const { return PQgetisnull(handle_->res, row, col) != 0; }

std::string PgResult::text(int row, int col) const
{
    return std::string(PQgetvalue(handle_->res, row, col), static_cast<size_t>(PQgetlength(handle_->res, row, col)));
}

std::optional<std::string> PgResult::optText(int row, int col) const
{
    if (isNull(row, col)) {
        return std::nullopt;
    }
    return text(row, col);
}

long long PgResult::integer(int row, int col) const
{
    return std::strtoll(PQgetvalue(handle_->res, row, col), nullptr, 10);
}

PgConn::PgConn() = default;
PgConn::PgConn(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PgConn::PgConn(PgConn &&other) noexcept = default;
PgConn &PgConn::operator=(PgConn &&other) noexcept = default;
PgConn::~PgConn() = default;

bool checkConnectionString(const std::string &url, std::string &error)
{
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        error = message ? trimmed(message) : "cannot parse the connection string";
        PQfreemem(message);
        return false;
    }
    PQconninfoFree(options);
    return true;
}

namespace {

// The states a server passes through when it stops or starts (SQLSTATE
// 57P01 shutting down, 57P02 crashed, 57P03 "the database system is
// starting up" or "is shutting down"): the server is on its way, as one that
// is down is; nothing a person at the station must mend.
bool passingState(const std::string &state) { return state == "57P01" || state == "57P02" || state == "57P03"; }

// How one attempt to connect ended, as the server said it.
struct Attempt {
    PGconn *conn = nullptr;          // set when connected
    std::string error;               // libpq's words, one line, as its default verbosity says them
    std::vector<std::string> states; // the SQLSTATEs the servers answered with
    bool passwordAsked = false;      // a server asked for a password: it is up
};

// libpq has no call for the SQLSTATE of a failed connect, so the attempt
// runs with verbose messages ("FATAL:  57P03: the database ...", then
// "LOCATION:  ..."): the states are read from there and the message is given
// back as the default verbosity writes it.
std::string plainMessage(const std::string &verbose, std::vector<std::string> &states)
{
    static const std::regex state(R"(:  ([0-9A-Z]{5}): )");
    for (std::sregex_iterator it(verbose.begin(), verbose.end(), state), end; it != end; ++it) {
        states.push_back((*it)[1]);
    }
    std::string text = std::regex_replace(verbose, state, ":  ");
    static const std::regex verboseOnly(
        R"((^|\n)(LOCATION|SCHEMA NAME|TABLE NAME|COLUMN NAME|DATATYPE NAME|CONSTRAINT NAME):  [^\n]*)");
    return std::regex_replace(text, verboseOnly, "");
}

// The connect timeout in force (the station's or the string's), as libpq
// applies it: per address tried, never under 2 s, 0 for none.
int connectTimeoutSec(PGconn *conn)
{
    int seconds = 0;
    PQconninfoOption *options = PQconninfo(conn);
    for (PQconninfoOption *o = options; o && o->keyword; ++o) {
        if (std::string(o->keyword) == "connect_timeout" && o->val) {
            seconds = std::atoi(o->val);
        }
    }
    PQconninfoFree(options);
    return seconds > 0 && seconds < 2 ? 2 : seconds;
}

Attempt attemptConnect(const Defaults &d)
{
    Attempt a;
    PGconn *conn = PQconnectStartParams(d.keys.data(), d.values.data(), 1);
    if (!conn) {
        a.error = "out of memory";
        return a;
    }
    PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
    const int timeoutSec = connectTimeoutSec(conn);
    PostgresPollingStatusType polled = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    int socket = -1;
    auto deadline = std::chrono::steady_clock::time_point::max();
    while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
        if (PQsocket(conn) != socket) {
            // Another address: its own time, as libpq gives each.
            socket = PQsocket(conn);
            if (timeoutSec > 0) {
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
            }
        }
        pollfd p{socket, short(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int waitMs = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = int(std::max<long long>(0, left.count()));
        }
        const int ready = poll(&p, 1, waitMs);
        if (ready == 0) {
            a.error = "timeout expired";
            break;
        }
        if (ready < 0 && errno != EINTR) {
            a.error = std::string("poll: ") + std::strerror(errno);
            break;
        }
        polled = PQconnectPoll(conn);
    }
    if (polled == PGRES_POLLING_OK && PQstatus(conn) == CONNECTION_OK) {
        PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
        a.conn = conn;
        return a;
    }
    const std::string said = trimmed(plainMessage(PQerrorMessage(conn), a.states));
    a.error = said.empty() ? a.error : a.error.empty() ? said : said + " " + a.error;
    a.passwordAsked = PQconnectionUsedPassword(conn) != 0;
    PQfinish(conn);
    return a;
}

} // namespace

PgConn PgConn::connect(const std::string &url, const std::string &applicationName, Reach &reach, std::string &error)
{
    if (!checkConnectionString(url, error)) {
        reach = Reach::kBadAddress;
        return PgConn();
    }
    const Defaults d = connectDefaults(url, applicationName);
    // What the attempt itself met decides, not a later look: a server seen
    // starting up by the attempt may be up a moment later, and one down at
    // the attempt may be up by then too. Neither is a refusal.
    for (int attempt = 0;; ++attempt) {
        Attempt a = attemptConnect(d);
        if (a.conn) {
            reach = Reach::kConnected;
            return PgConn(std::make_unique<Handle>(a.conn));
        }
        error = a.error;
        bool passing = false;
        bool refused = a.passwordAsked;
        for (const auto &state : a.states) {
            (passingState(state) ? passing : refused) = true;
        }
        if (refused) {
            reach = Reach::kRefused; // the server answered and said no (password, database, rights)
            return PgConn();
        }
        if (passing) {
            reach = Reach::kUnreachable; // starting up or stopping: try again later
            return PgConn();
        }
        // No server said anything: nothing there, or libpq itself gave up
        // on what a server offered (SSL it wants and the server lacks, a
        // standby where it wants a primary). A ping tells them apart.
        switch (PQpingParams(d.keys.data(), d.values.data(), 1)) {
        case PQPING_OK:
            if (attempt == 0) {
                continue; // up now, though not at the attempt: once more
            }
            reach = Reach::kRefused;
            break;
        case PQPING_NO_ATTEMPT:
            reach = Reach::kBadAddress;
            break;
        case PQPING_REJECT:      // starting up or shutting down: try again later
        case PQPING_NO_RESPONSE: // nothing there
        default:
            reach = Reach::kUnreachable;
            break;
        }
        return PgConn();
    }
}

bool PgConn::ok() const { return handle_ && PQstatus(handle_->conn) == CONNECTION_OK; }

namespace {

[[noreturn]] void throwFailed(PGconn *conn, const PGresult *raw)
{
    const char *state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = raw ? PQresultErrorMessage(raw) : "";
    if (message.empty()) {
        message = PQerrorMessage(conn);
    }
    const std::string sqlState = state ? state : "";
    throw PgError(trimmed(message), sqlState, PQstatus(conn) != CONNECTION_OK || passingState(sqlState));
}

} // namespace

PgResult PgConn::exec(const std::string &sql, const std::vector<PgParam> &params)
{
    if (!handle_) {
        throw PgError("not connected", "", true);
    }
    PGconn *conn = handle_->conn;
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &p : params) {
        values.push_back(p ? p->c_str() : nullptr);
    }
    // Without parameters the text may hold several statements (a layout).
    PgResult res;
    res.handle_ = std::make_unique<PgResult::Handle>(
        values.empty() ? PQexec(conn, sql.c_str())
                       : PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                      nullptr, nullptr, 0));
    const PGresult *raw = res.handle_->res;
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return res;
    }
    throwFailed(conn, raw);
}

void PgConn::copyOut(const std::string &sql, const std::function<void(std::string_view)> &piece)
{
    if (!handle_) {
        throw PgError("not connected", "", true);
    }
    PGconn *conn = handle_->conn;
    {
        PgResult started;
        started.handle_ = std::make_unique<PgResult::Handle>(PQexec(conn, sql.c_str()));
        const PGresult *raw = started.handle_->res;
        if (raw == nullptr || PQresultStatus(raw) != PGRES_COPY_OUT) {
            throwFailed(conn, raw);
        }
    }
    // Each piece is one message of the server's (a row); the caller's
    // exception leaves the rest unread, so the connection is dropped then.
    for (;;) {
        char *buffer = nullptr;
        const int got = PQgetCopyData(conn, &buffer, 0);
        if (got < 0) {
            break;
        }
        struct Freed {
            char *p;
            ~Freed() { PQfreemem(p); }
        } freed{buffer};
        try {
            piece(std::string_view(buffer, static_cast<size_t>(got)));
        } catch (...) {
            handle_.reset();
            throw;
        }
    }
    // The COPY's own end: its status, and any error that cut it short.
    PgResult ended;
    ended.handle_ = std::make_unique<PgResult::Handle>(PQgetResult(conn));
    const PGresult *raw = ended.handle_->res;
    const bool good = raw != nullptr && PQresultStatus(raw) == PGRES_COMMAND_OK;
    if (!good) {
        throwFailed(conn, raw);
    }
    // The end of the command's results.
    while (PGresult *more = PQgetResult(conn)) {
        PQclear(more);
    }
}

std::string PgConn::literal(const PgParam &param)
{
    if (!param) {
        return "NULL";
    }
    if (!handle_) {
        throw PgError("not connected", "", true);
    }
    char *quoted = PQescapeLiteral(handle_->conn, param->data(), param->size());
    if (quoted == nullptr) {
        throw PgError(trimmed(PQerrorMessage(handle_->conn)), "", PQstatus(handle_->conn) != CONNECTION_OK);
    }
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
}

void PgConn::rollbackQuietly() noexcept
{
    if (handle_ && PQstatus(handle_->conn) == CONNECTION_OK && PQtransactionStatus(handle_->conn) != PQTRANS_IDLE) {
        PQclear(PQexec(handle_->conn, "ROLLBACK"));
    }
}

std::string redactedUrl(const std::string &url)
{
    // postgresql://user:secret@host/db and key=value "password=secret".
    static const std::regex uriPassword(R"(^(postgres(?:ql)?://[^:@/]*:)[^@/]*@)");
    static const std::regex keyPassword(R"((password\s*=\s*)('([^'\\]|\\.)*'|\S+))");
    static const std::regex queryPassword(R"(([?&]password=)[^&]*)");
    std::string out = std::regex_replace(url, uriPassword, "$1***@");
    out = std::regex_replace(out, queryPassword, "$1***");
    if (out.rfind("postgres", 0) != 0) {
        out = std::regex_replace(out, keyPassword, "$1***");
    }
    return out;
}

PgConn connectOrSayWhy(const std::string &url, const char *applicationName, std::string &error)
{
    Reach reach = Reach::kUnreachable;
    PgConn conn = PgConn::connect(url, applicationName, reach, error);
    if (reach != Reach::kConnected) {
        error = "line database " + redactedUrl(url) +
                (reach == Reach::kUnreachable ? " unreachable: " : " refused the station: ") + error;
    }
    return conn;
}

} // namespace station::line
