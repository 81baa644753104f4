#include "line/connection.h"

#include <cstdlib>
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

PgResult &PgResult::operator=(PgResult &&other) noexcept
{
    if (this != &other) {
        PQclear(res_);
        res_ = other.res_;
        other.res_ = nullptr;
    }
    return *this;
}

PgResult::~PgResult() { PQclear(res_); }

int PgResult::rows() const { return res_ ? PQntuples(res_) : 0; }

bool PgResult::isNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

std::string PgResult::text(int row, int col) const
{
    return std::string(PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col)));
}

std::optional<std::string> PgResult::optText(int row, int col) const
{
    if (isNull(row, col)) {
        return std::nullopt;
    }
    return text(row, col);
}

long long PgResult::integer(int row, int col) const { return std::strtoll(PQgetvalue(res_, row, col), nullptr, 10); }

PgConn &PgConn::operator=(PgConn &&other) noexcept
{
    if (this != &other) {
        if (conn_) {
            PQfinish(conn_);
        }
        conn_ = other.conn_;
        other.conn_ = nullptr;
    }
    return *this;
}

PgConn::~PgConn()
{
    if (conn_) {
        PQfinish(conn_);
    }
}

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

PgConn PgConn::connect(const std::string &url, const std::string &applicationName, Reach &reach, std::string &error)
{
    if (!checkConnectionString(url, error)) {
        reach = Reach::kBadAddress;
        return PgConn();
    }
    const Defaults d = connectDefaults(url, applicationName);
    PGconn *conn = PQconnectdbParams(d.keys.data(), d.values.data(), 1);
    if (conn && PQstatus(conn) == CONNECTION_OK) {
        reach = Reach::kConnected;
        return PgConn(conn);
    }
    error = conn ? trimmed(PQerrorMessage(conn)) : "out of memory";
    if (conn) {
        PQfinish(conn);
    }
    // Whether a server answered at all: a server that is up answers a ping
    // even when it refuses our password or database; nothing answers when
    // it is stopped or the network is down.
    switch (PQpingParams(d.keys.data(), d.values.data(), 1)) {
    case PQPING_OK:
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

bool PgConn::ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

PgResult PgConn::exec(const std::string &sql, const std::vector<PgParam> &params)
{
    if (!conn_) {
        throw PgError("not connected", "", true);
    }
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &p : params) {
        values.push_back(p ? p->c_str() : nullptr);
    }
    // Without parameters the text may hold several statements (a layout).
    PgResult res(values.empty() ? PQexec(conn_, sql.c_str())
                                : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                               values.data(), nullptr, nullptr, 0));
    const PGresult *raw = res.get();
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return res;
    }
    const char *state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = raw ? PQresultErrorMessage(raw) : "";
    if (message.empty()) {
        message = PQerrorMessage(conn_);
    }
    throw PgError(trimmed(message), state ? state : "", PQstatus(conn_) != CONNECTION_OK);
}

void PgConn::rollbackQuietly() noexcept
{
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        PQclear(PQexec(conn_, "ROLLBACK"));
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

} // namespace station::line
