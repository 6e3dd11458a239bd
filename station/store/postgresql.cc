// PostgreSQL. Statements are queued in libpq's pipeline: those of a transaction travel together, as do their answers.
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <string_view>

#include "station/base/descriptor.h"
#include "station/store/driver.h"
#include "station/store/sql.h"

namespace station::postgresql {
namespace {

constexpr size_t kPrepared = 200;  // statements that the server keeps; the program has some fifty
constexpr size_t kQueued = 256;    // statements that may be queued before their answers are fetched

// Column types by their numbers in PostgreSQL's catalogue, which never change.
enum : Oid {
    kBool = 16,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kFloat4 = 700,
    kFloat8 = 701,
    kTimestamp = 1184,
    kNumeric = 1700
};

// Prefixes of SQLSTATE for which the statement is not at fault: connection, rollback because of another transaction,
// resources, locks, operator intervention, disks, a read-only server (a standby), damage.
constexpr std::string_view kAway[] = {"08", "40", "53", "55P03", "57", "58", "25006", "XX001", "XX002"};
constexpr Milliseconds kForSession{11000};  // to answer the first statement
constexpr std::string_view kCancelled = "57014";

// Defaults of the connection, which the address may override. The timeouts detect a server that vanished without a
// close within seconds; the session's settings ask the server to detect a vanished client likewise.
constexpr std::pair<const char *, const char *> kConnection[] = {
    {"connect_timeout", "3"},     {"tcp_user_timeout", "3000"}, {"keepalives_idle", "5"},
    {"keepalives_interval", "2"}, {"keepalives_count", "3"},    {"fallback_application_name", "qcstation"},
    {"client_encoding", "UTF8"}};

struct Close {
    void operator()(PGconn *connection) const { PQfinish(connection); }
    void operator()(PGresult *result) const { PQclear(result); }
    void operator()(PQconninfoOption *options) const { PQconninfoFree(options); }
};
using Result = std::unique_ptr<PGresult, Close>;

// Returns the parts of the address by their names. Throws StoreError in our own words: libpq's would quote a misplaced
// part, which may be the password.
std::map<std::string, std::string> partsOf(const std::string &name) {
    const std::unique_ptr<PQconninfoOption, Close> options(PQconninfoParse(name.c_str(), nullptr));
    std::map<std::string, std::string> parts;
    for (const PQconninfoOption *option = options.get(); option != nullptr && option->keyword != nullptr; ++option) {
        if (option->val != nullptr) parts[option->keyword] = option->val;
    }
    const bool split = (parts["host"] + parts["port"]).find_first_of("@?") != std::string::npos;
    if (options && !split && parts["port"].find_first_not_of("0123456789,") == std::string::npos) return parts;
    throw StoreError("the address is not postgresql://USER:PASSWORD@HOST:PORT/DATABASE; in a user's name or a password"
                     " write %40 for @, %3A for :, %2F for /, %3F for ?, %23 for # and %25 for %");
}

bool holdsNumbers(Oid type) {
    constexpr Oid kNumbers[] = {kBool, kInt8, kInt2, kInt4, kFloat4, kFloat8, kNumeric};
    return std::ranges::find(kNumbers, type) != std::end(kNumbers);
}

// Returns the value in SQLite's form: 1 and 0, no NaN, "2026-11-21T17:30:00.120Z" for "2026-11-21 17:30:00.12+00".
Value valueOf(const PGresult *result, int row, int column) {
    if (PQgetisnull(result, row, column)) return std::nullopt;
    std::string text(PQgetvalue(result, row, column), size_t(PQgetlength(result, row, column)));
    switch (PQftype(result, column)) {
    case kBool:
        return text == "t" ? "1" : "0";
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return number(std::strtod(text.c_str(), nullptr));
    case kTimestamp:
        if (text.size() < 19 || text[10] != ' ') return text;  // infinity
        text[10] = 'T';
        text.resize(text.find_first_of("+-", 19));
        if (text.size() == 19) text += '.';
        return text.append(24 > text.size() ? 23 - text.size() : 0, '0') + 'Z';
    default:
        return text;
    }
}

void addColumns(const PGresult *result, Table &table) {
    for (int i = 0; i < PQnfields(result); ++i) {
        table.columns.emplace_back(PQfname(result, i));
        table.numbers.push_back(holdsNumbers(PQftype(result, i)));
    }
}

std::string inOneLine(const char *words) {
    std::string line = words ? words : "";
    line.resize(line.find_last_not_of(" \n") + 1);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

class Postgresql : public Driver {
public:
    explicit Postgresql(const std::string &name);

    void queue(const std::string &sql, const std::vector<Value> &values, std::shared_ptr<Answer> answer) override;
    void finish() override;
    void rollBack() override;
    void giveUpAfter(Milliseconds limit) override;
    void onlyAsk(Milliseconds limit) override;
    void interrupt() override {
        interrupted_ = true;
        hangUp();
    }

private:
    // A statement that was sent and not answered yet.
    struct Sent {
        std::shared_ptr<Answer> answer;
        bool commits;
    };

    const std::string &prepared(const std::string &sql, size_t values);
    void sent(int success, Sent what);
    void send(const std::string &sql, const std::vector<Value> &values);
    Result next();
    void take(const PGresult *result, Sent &sent);
    void noteError(const PGresult *result);
    void hangUp() { ::shutdown(socket_.descriptor(), SHUT_RDWR); }
    [[noreturn]] void lost();

    std::unique_ptr<PGconn, Close> connection_;  // null: given up
    Descriptor socket_{-1};                      // a duplicate of its own, for interrupt(): no other has its number
    std::map<std::string, std::string> names_;   // of prepared statements, by their SQL
    size_t counted_ = 0;                         // names that were ever given
    std::deque<Sent> pipeline_;
    std::exception_ptr error_;         // the first one of the pipeline
    Milliseconds limit_{kForSession};  // of a wait for the server; 0: none
    Clock::time_point deadline_ = Clock::time_point::max();
};

Postgresql::Postgresql(const std::string &name) {
    partsOf(name);
    std::vector<const char *> keys, values;
    for (const auto &[key, value] : kConnection) keys.push_back(key), values.push_back(value);
    keys.insert(keys.end(), {"dbname", nullptr});  // what the address says overrides what stands before it
    values.insert(values.end(), {name.c_str(), nullptr});
    connection_.reset(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!connection_) throw StoreAway("no memory");
    // libpq would print the server's notices on standard error, into the display.
    PQsetNoticeProcessor(
        connection_.get(), [](void *, const char *) {}, nullptr);
    if (PQstatus(connection_.get()) != CONNECTION_OK || PQsetnonblocking(connection_.get(), 1) != 0) lost();
    if (PQenterPipelineMode(connection_.get()) != 1) lost();
    socket_ = Descriptor(::fcntl(PQsocket(connection_.get()), F_DUPFD_CLOEXEC, 0));
    Postgresql::queue(sqlOf(true, "session"), {}, nullptr);
    Postgresql::finish();
    limit_ = Milliseconds(0);
}

// The server's own timeout comes first, and keeps the connection. If the server hangs, ours ends the connection.
void Postgresql::giveUpAfter(Milliseconds limit) {
    queue(fmt::format("SET statement_timeout = {}", limit.count()), {}, nullptr);
    finish();
    limit_ = limit + Milliseconds(1000);
}

void Postgresql::onlyAsk(Milliseconds limit) {
    queue("SET default_transaction_read_only = on", {}, nullptr);
    queue("SET plan_cache_mode = force_custom_plan", {}, nullptr);  // by this question's period
    giveUpAfter(limit);
    limit_ = 2 * limit;
    question_ = limit;
}

void Postgresql::lost() {
    if (interrupted_) throw tooSlow();  // the server notices it within seconds
    throw StoreAway(connection_ ? inOneLine(PQerrorMessage(connection_.get())) : "the connection is lost");
}

void Postgresql::sent(int success, Sent what) {
    if (!success) lost();
    pipeline_.push_back(std::move(what));
}

// Returns the name of the prepared statement, so that the server parses and plans it once for all its uses.
const std::string &Postgresql::prepared(const std::string &sql, size_t values) {
    if (const auto known = names_.find(sql); known != names_.end()) return known->second;
    if (names_.size() >= kPrepared) {
        names_.clear();
        sent(PQsendQueryParams(connection_.get(), "DEALLOCATE ALL", 0, nullptr, nullptr, nullptr, nullptr, 0), {});
    }
    const std::string name = fmt::format("s{}", ++counted_);
    sent(PQsendPrepare(connection_.get(), name.c_str(), sql.c_str(), int(values), nullptr), {});
    return names_.emplace(sql, name).first->second;
}

void Postgresql::queue(const std::string &sql, const std::vector<Value> &values, std::shared_ptr<Answer> answer) {
    if (pipeline_.size() >= kQueued) finish();
    std::vector<const char *> cells;
    cells.reserve(values.size());
    for (const Value &value : values) cells.push_back(value ? value->c_str() : nullptr);
    sent(PQsendQueryPrepared(connection_.get(), prepared(sql, cells.size()).c_str(), int(cells.size()), cells.data(),
                             nullptr, nullptr, 0),
         {std::move(answer), sql == "COMMIT"});
}

// Returns the next result; null at the end of a statement's results.
Result Postgresql::next() {
    PGconn *const from = connection_.get();
    for (;;) {
        const int unsent = PQflush(from);
        if (unsent < 0) lost();
        if (!PQisBusy(from)) return Result(PQgetResult(from));
        if (!waitFor(socket_.descriptor(), short(POLLIN | (unsent > 0 ? POLLOUT : 0)), deadline_)) break;
        if (!PQconsumeInput(from)) lost();
    }
    hangUp();
    connection_.reset();
    if (question_.count() > 0) throw tooSlow();
    throw StoreAway(fmt::format("the server does not answer: nothing came for {} seconds", limit_.count() / 1000));
}

void Postgresql::finish() {
    if (!connection_ || interrupted_) lost();
    if (pipeline_.empty()) return;
    if (!PQpipelineSync(connection_.get())) lost();
    for (; !pipeline_.empty(); pipeline_.pop_front()) {
        deadline_ = limit_.count() > 0 ? Clock::now() + limit_ : Clock::time_point::max();
        Sent &first = pipeline_.front();
        if (first.answer && first.answer->each) PQsetSingleRowMode(connection_.get());
        while (const Result result = next()) take(result.get(), first);
        if (PQstatus(connection_.get()) != CONNECTION_OK) lost();
        if (!error_ && first.answer && first.answer->done) first.answer->done(std::move(first.answer->table));
    }
    // Deferred constraints of a statement outside a transaction fail here.
    for (Result end = next(); PQresultStatus(end.get()) != PGRES_PIPELINE_SYNC; end = next()) {
        if (PQstatus(connection_.get()) != CONNECTION_OK) lost();
        if (end && !error_) noteError(end.get());
    }
    if (!error_) return;
    names_.clear();  // which of them were prepared before the error is not known
    std::rethrow_exception(std::exchange(error_, nullptr));
}

void Postgresql::take(const PGresult *result, Sent &sent) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_ABORTED || error_) return;
    if (status == PGRES_FATAL_ERROR) return noteError(result);
    if (sent.commits && std::string_view(PQcmdStatus(const_cast<PGresult *>(result))) != "COMMIT") {
        error_ = std::make_exception_ptr(StoreError("nothing was recorded: a statement before had failed"));
    }
    if (!sent.answer) return;
    Answer &answer = *sent.answer;
    answer.changed = std::atoll(PQcmdTuples(const_cast<PGresult *>(result)));
    const int columns = PQnfields(result);
    if (answer.table.columns.empty()) addColumns(result, answer.table);
    for (int row = 0; row < PQntuples(result); ++row) {
        std::vector<Value> cells;
        cells.reserve(size_t(columns));
        for (int i = 0; i < columns; ++i) cells.push_back(valueOf(result, row, i));
        answer.add(std::move(cells));
    }
}

void Postgresql::noteError(const PGresult *result) {
    const char *const state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string_view code = state ? state : "08";  // libpq's own: the connection
    const char *const primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const std::string words = inOneLine(primary ? primary : PQresultErrorMessage(result));
    const auto isOfIt = [&](std::string_view group) { return code.starts_with(group); };
    if (question_.count() > 0 && code == kCancelled) {
        error_ = std::make_exception_ptr(tooSlow());
    } else if (std::ranges::any_of(kAway, isOfIt)) {
        error_ = std::make_exception_ptr(StoreAway(words));
    } else {
        error_ = std::make_exception_ptr(StoreError(words));
    }
}

void Postgresql::rollBack() {
    for (Sent &sent : pipeline_) sent.answer.reset();
    try {
        finish();
    } catch (const StoreError &) {  // its caller has another error to throw
    }
    if (!connection_ || PQtransactionStatus(connection_.get()) == PQTRANS_IDLE) return;
    queue("ROLLBACK", {}, nullptr);
    finish();
}

}  // namespace
}  // namespace station::postgresql

namespace station {

std::unique_ptr<Driver> openPostgresql(const std::string &name) {
    return std::make_unique<postgresql::Postgresql>(name);
}

std::string shownPostgresql(const std::string &name) try {
    const auto parts = postgresql::partsOf(name);
    const auto part = [&](const char *key) { return parts.contains(key) ? parts.at(key) : std::string(); };
    const std::string host = part("host").starts_with('/') ? "" : part(part("host").empty() ? "hostaddr" : "host");
    return fmt::format("postgresql://{}/{}", host, part("dbname"));
} catch (const StoreError &) {
    return "postgresql://";
}

}  // namespace station
