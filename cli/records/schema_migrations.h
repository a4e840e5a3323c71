// The records database's schema, as numbered migrations: each is applied once, in order, in a
// transaction of its own, and recorded in schema_migrations. A migration, once released, is
// never changed: a new one follows it.
#pragma once

#include <span>

namespace tolvane::records {

struct Migration {
    int version;
    const char* name;
    const char* sql;
};

std::span<const Migration> SchemaMigrations();

}  // namespace tolvane::records
