#include "cli/records/record_store.h"

#include <libpq-fe.h>

#include <nlohmann/json.hpp>

#include "cli/records/schema_migrations.h"

namespace tolvane::records {

namespace {

std::string Trim(const char* text) {
    std::string reason = text == nullptr ? std::string() : std::string(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return reason;
}

// Errors that say the database, not the message, is at fault: connection (08), operator
// intervention such as a shutdown (57), insufficient resources (53), a transaction to retry (40).
bool IsDatabaseAway(PGconn* connection, const PGresult* result) {
    if (PQstatus(connection) != CONNECTION_OK) return true;
    const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr) return true;
    const std::string code(state);
    return code.starts_with("08") || code.starts_with("57") || code.starts_with("53") || code.starts_with("40");
}

constexpr const char* kInsertRecord =
    "INSERT INTO records (record_id, station, unit_id, event, event_time, port, body) "
    "SELECT b->>'record_id', b->>'station', b->>'unit_id', b->>'event', (b->>'time')::timestamptz, b->>'port', b "
    "FROM (SELECT $1::jsonb AS b) AS message ON CONFLICT (record_id) DO NOTHING";

constexpr const char* kInsertPresence =
    "INSERT INTO station_presence (station, run, state, since, body) "
    "SELECT b->>'station', b->>'run', b->>'state', (b->>'since')::timestamptz, b "
    "FROM (SELECT $1::jsonb AS b) AS message ON CONFLICT (station, run, state) DO NOTHING";

constexpr const char* kInsertRejected =
    "INSERT INTO rejected_messages (topic, payload, reason) VALUES ($1, $2::bytea, $3)";

}  // namespace

bool ConninfoHoldsPassword(const std::string& conninfo, std::string& error) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
    if (options == nullptr) {
        error = "--database is not a libpq connection string: " + Trim(parseError);
        PQfreemem(parseError);
        return true;
    }
    bool holds = false;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::string(option->keyword) == "password" && option->val != nullptr && *option->val != '\0') holds = true;
    }
    PQconninfoFree(options);
    if (holds) error = "--database holds a password: put it in a password file (PGPASSFILE, ~/.pgpass) instead";
    return holds;
}

RecordStore::~RecordStore() {
    if (m_connection != nullptr) PQfinish(m_connection);
}

void RecordStore::Close() {
    if (m_connection != nullptr) PQfinish(m_connection);
    m_connection = nullptr;
}

bool RecordStore::IsOpen() const { return m_connection != nullptr && PQstatus(m_connection) == CONNECTION_OK; }

bool RecordStore::Open(std::string& error) {
    if (m_connection != nullptr) PQfinish(m_connection);
    m_connection = PQconnectdb(m_conninfo.c_str());
    if (PQstatus(m_connection) != CONNECTION_OK) {
        error = "cannot connect to the database: " + Trim(PQerrorMessage(m_connection));
        PQfinish(m_connection);
        m_connection = nullptr;
        return false;
    }
    PQclear(PQexec(m_connection, "SET client_min_messages = warning"));
    for (const Migration& migration : SchemaMigrations()) {
        // One instance at a time migrates; the others wait, then find it applied.
        const std::string version = std::to_string(migration.version);
        const std::string sql =
            "BEGIN; SELECT pg_advisory_xact_lock(7235090); "
            "CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, name text NOT NULL, "
            "applied_at timestamptz NOT NULL DEFAULT now());";
        PGresult* begun = PQexec(m_connection, sql.c_str());
        const bool ok = PQresultStatus(begun) == PGRES_COMMAND_OK || PQresultStatus(begun) == PGRES_TUPLES_OK;
        PQclear(begun);
        if (!ok) {
            error = "cannot read the schema's version: " + Trim(PQerrorMessage(m_connection));
            PQclear(PQexec(m_connection, "ROLLBACK"));
            return false;
        }
        const char* values[] = {version.c_str()};
        PGresult* applied = PQexecParams(m_connection, "SELECT 1 FROM schema_migrations WHERE version = $1::integer", 1,
                                         nullptr, values, nullptr, nullptr, 0);
        const bool already = PQresultStatus(applied) == PGRES_TUPLES_OK && PQntuples(applied) > 0;
        PQclear(applied);
        if (!already) {
            PGresult* done = PQexec(m_connection, migration.sql);
            const bool migrated = PQresultStatus(done) == PGRES_COMMAND_OK;
            PQclear(done);
            const char* row[] = {version.c_str(), migration.name};
            PGresult* noted =
                PQexecParams(m_connection, "INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", 2, nullptr,
                             row, nullptr, nullptr, 0);
            const bool kept = PQresultStatus(noted) == PGRES_COMMAND_OK;
            PQclear(noted);
            if (!migrated || !kept) {
                error = "migration " + version + " failed: " + Trim(PQerrorMessage(m_connection));
                PQclear(PQexec(m_connection, "ROLLBACK"));
                return false;
            }
        }
        PGresult* committed = PQexec(m_connection, "COMMIT");
        const bool ended = PQresultStatus(committed) == PGRES_COMMAND_OK;
        PQclear(committed);
        if (!ended) {
            error = "migration " + version + " was not committed: " + Trim(PQerrorMessage(m_connection));
            return false;
        }
    }
    return true;
}

Stored RecordStore::Execute(const char* sql, int count, const char* const* values, std::string& error) {
    if (!IsOpen()) {
        error = "the database connection is closed";
        return Stored::DatabaseAway;
    }
    // One statement outside a block is a transaction of its own: committed when it returns.
    PGresult* result = PQexecParams(m_connection, sql, count, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(result) == PGRES_COMMAND_OK) {
        PQclear(result);
        return Stored::Committed;
    }
    error = Trim(PQerrorMessage(m_connection));
    const bool away = IsDatabaseAway(m_connection, result);
    PQclear(result);
    return away ? Stored::DatabaseAway : Stored::Rejected;
}

Stored RecordStore::Reject(const std::string& topic, std::string_view payload, const std::string& reason,
                           std::string& error) {
    std::string escaped = "\\x";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : payload) {
        escaped.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
        escaped.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
    }
    const char* values[] = {topic.c_str(), escaped.c_str(), reason.c_str()};
    const Stored stored = Execute(kInsertRejected, 3, values, error);
    return stored == Stored::Committed ? Stored::Rejected : Stored::DatabaseAway;
}

Stored RecordStore::Store(const std::string& topic, const std::string& topicStation, bool status,
                          std::string_view payload, std::string& error) {
    const nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
    std::string problem;
    if (!message.is_object()) {
        problem = "not a JSON object";
    } else if (!message.contains("station") || !message["station"].is_string() ||
               message["station"].get<std::string>() != topicStation) {
        problem = "its station is not the one its topic names";
    } else if (!status && (!message.contains("record_id") || !message["record_id"].is_string() ||
                           !message.contains("unit_id") || !message.contains("time") || !message.contains("event"))) {
        problem = "a record without record_id, unit_id, event or time";
    } else if (status && (!message.contains("run") || !message.contains("state") || !message.contains("since"))) {
        problem = "a status without run, state or since";
    }
    if (!problem.empty()) return Reject(topic, payload, problem, error);
    const std::string text(payload);
    const char* values[] = {text.c_str()};
    const Stored stored = Execute(status ? kInsertPresence : kInsertRecord, 1, values, error);
    if (stored == Stored::Rejected) {
        const std::string reason = error;
        return Reject(topic, payload, reason, error);
    }
    return stored;
}

}  // namespace tolvane::records
