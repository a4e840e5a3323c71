// tolvane-records' side of PostgreSQL (libpq): the schema brought up to date, and each message
// from the broker stored in a transaction of its own. Storing a record twice leaves one row:
// record_id is the table's key, and a second insert of it does nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pg_conn;

namespace tolvane::records {

enum class Stored {
    Committed,     // in the database (or there already): the broker may be told
    Rejected,      // not a record (kept in rejected_messages, committed): the broker may be told
    DatabaseAway,  // nothing committed: the broker must keep the message
};

class RecordStore {
public:
    // `conninfo`: libpq's connection string or URI, without a password (PGPASSFILE holds it).
    explicit RecordStore(std::string conninfo) : m_conninfo(std::move(conninfo)) {}
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Connects (again) and applies the migrations not yet applied. False, with the reason in
    // `error`, when the database cannot be reached or a migration fails.
    bool Open(std::string& error);
    bool IsOpen() const;
    void Close();

    // A message on `topic`, PREFIX/<station>/units or (`status`) PREFIX/<station>/status.
    Stored Store(const std::string& topic, const std::string& topicStation, bool status, std::string_view payload,
                 std::string& error);

private:
    Stored Execute(const char* sql, int count, const char* const* values, std::string& error);
    Stored Reject(const std::string& topic, std::string_view payload, const std::string& reason, std::string& error);

    std::string m_conninfo;
    pg_conn* m_connection = nullptr;
};

// A connection string that carries a password is refused: the reason, never the string.
bool ConninfoHoldsPassword(const std::string& conninfo, std::string& error);

}  // namespace tolvane::records
