#pragma once

#include "db/session.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zorvan::db {

// The names of the 22 tables of a project database, in creation order.
const std::vector<std::string>& table_names();

// The CREATE TABLE text of one table and its CREATE INDEX statements.
std::string create_table_sql(const std::string& table);
std::vector<std::string> create_index_sql(const std::string& table);

// Tables present in the database.
std::set<std::string> existing_tables(Connection& conn);
// Column names of one table as the database reports them (empty when the table is missing).
std::set<std::string> column_names(Connection& conn, const std::string& table);

// Creates every missing table with its indexes and constraints, then runs the column upgrades of
// databases written by earlier versions, each in its own transaction. On a current database it changes
// nothing.
void initialize_database(const std::filesystem::path& db_path);

} // namespace zorvan::db
