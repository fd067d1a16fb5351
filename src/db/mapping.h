#pragma once

// A small mapping layer between the row structs of db/models.h and SQLite statements. Each row struct
// lists its columns once (name and member) in TABLE order; load, insert and update are derived from it.
// Every value reaches SQLite as a bound parameter; table and column names come only from the structs.

#include "core/utc_time.h"
#include "db/session.h"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zorvan::db {

template <class Row, class T> struct Field {
    const char* name;
    T Row::*member;
};

template <class Row, class T> constexpr Field<Row, T> field(const char* name, T Row::*member) {
    return {name, member};
}

// ---- binding -------------------------------------------------------------------------------------

inline void bind_value(SQLite::Statement& st, int i, std::nullopt_t) {
    st.bind(i);
}
inline void bind_value(SQLite::Statement& st, int i, std::nullptr_t) {
    st.bind(i);
}
inline void bind_value(SQLite::Statement& st, int i, bool v) {
    st.bind(i, v ? 1 : 0);
}
inline void bind_value(SQLite::Statement& st, int i, int v) {
    st.bind(i, v);
}
inline void bind_value(SQLite::Statement& st, int i, long v) {
    st.bind(i, static_cast<int64_t>(v));
}
inline void bind_value(SQLite::Statement& st, int i, long long v) {
    st.bind(i, static_cast<int64_t>(v));
}
inline void bind_value(SQLite::Statement& st, int i, unsigned v) {
    st.bind(i, static_cast<int64_t>(v));
}
inline void bind_value(SQLite::Statement& st, int i, unsigned long v) {
    st.bind(i, static_cast<int64_t>(v));
}
inline void bind_value(SQLite::Statement& st, int i, double v) {
    st.bind(i, v);
}
inline void bind_value(SQLite::Statement& st, int i, const std::string& v) {
    st.bind(i, v);
}
inline void bind_value(SQLite::Statement& st, int i, std::string_view v) {
    st.bind(i, std::string(v));
}
inline void bind_value(SQLite::Statement& st, int i, const char* v) {
    st.bind(i, std::string(v));
}
inline void bind_value(SQLite::Statement& st, int i, UtcTime v) {
    st.bind(i, db_time(v));
}
template <class T> void bind_value(SQLite::Statement& st, int i, const std::optional<T>& v) {
    if (v) {
        bind_value(st, i, *v);
    } else {
        st.bind(i);
    }
}

template <class... Args> void bind_all(SQLite::Statement& st, const Args&... args) {
    int i = 1;
    (bind_value(st, i++, args), ...);
}

// ---- reading -------------------------------------------------------------------------------------

inline void read_value(const SQLite::Column& c, std::string& out) {
    out = c.isNull() ? std::string() : c.getString();
}
inline void read_value(const SQLite::Column& c, int& out) {
    out = c.isNull() ? 0 : c.getInt();
}
inline void read_value(const SQLite::Column& c, int64_t& out) {
    out = c.isNull() ? 0 : c.getInt64();
}
inline void read_value(const SQLite::Column& c, double& out) {
    out = c.isNull() ? 0.0 : c.getDouble();
}
inline void read_value(const SQLite::Column& c, bool& out) {
    out = !c.isNull() && c.getInt64() != 0;
}
inline void read_value(const SQLite::Column& c, UtcTime& out) {
    auto t = c.isNull() ? std::nullopt : parse_time(c.getString());
    out = t ? *t : UtcTime{};
}
template <class T> void read_value(const SQLite::Column& c, std::optional<T>& out) {
    if (c.isNull()) {
        out.reset();
        return;
    }
    T v{};
    read_value(c, v);
    if constexpr (std::is_same_v<T, UtcTime>) {
        auto t = parse_time(c.getString());
        if (!t) {
            out.reset();
            return;
        }
    }
    out = v;
}

// ---- rows ----------------------------------------------------------------------------------------

// "SELECT * FROM table tail", built by appending (GCC 12 warns falsely on chains of operator+).
template <class Row> std::string select_sql(std::string_view tail) {
    std::string sql;
    sql.reserve(32 + tail.size());
    sql.append("SELECT * FROM ").append(Row::TABLE).append(" ").append(tail);
    return sql;
}

template <class Row> Row load_row(SQLite::Statement& st) {
    Row row;
    std::apply([&](const auto&... f) { (read_value(st.getColumn(f.name), row.*(f.member)), ...); },
               Row::COLUMNS);
    return row;
}

// SELECT * FROM table + tail (e.g. "WHERE project_id = ? ORDER BY created_at, rowid").
template <class Row, class... Args>
std::vector<Row> query(Connection& conn, std::string_view tail, const Args&... args) {
    SQLite::Statement st(conn, select_sql<Row>(tail));
    bind_all(st, args...);
    std::vector<Row> rows;
    while (st.executeStep()) {
        rows.push_back(load_row<Row>(st));
    }
    return rows;
}

template <class Row, class... Args>
std::optional<Row> query_one(Connection& conn, std::string_view tail, const Args&... args) {
    SQLite::Statement st(conn, select_sql<Row>(tail));
    bind_all(st, args...);
    if (st.executeStep()) {
        return load_row<Row>(st);
    }
    return std::nullopt;
}

template <class Row> std::optional<Row> get_by_id(Connection& conn, const std::string& id) {
    return query_one<Row>(conn, "WHERE id = ?", id);
}

// A single scalar (COUNT, MAX, ...) or nullopt when the query gives no row or NULL.
template <class... Args>
std::optional<int64_t> scalar_int(Connection& conn, const std::string& sql, const Args&... args) {
    SQLite::Statement st(conn, sql);
    bind_all(st, args...);
    if (!st.executeStep() || st.getColumn(0).isNull()) {
        return std::nullopt;
    }
    return st.getColumn(0).getInt64();
}

template <class... Args> int execute(Connection& conn, const std::string& sql, const Args&... args) {
    SQLite::Statement st(conn, sql);
    bind_all(st, args...);
    return st.exec();
}

namespace detail {
template <class T> struct is_utc : std::false_type {};
template <> struct is_utc<UtcTime> : std::true_type {};
} // namespace detail

// Inserts every column. Required time columns still at their zero value take the insert time
// (created_at, updated_at, imported_at, selected_at), and the row is updated with what was stored.
template <class Row> void insert(Connection& conn, Row& row) {
    const UtcTime now = utcnow();
    std::string names;
    std::string marks;
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 using T = std::decay_t<decltype(row.*(f.member))>;
                 if constexpr (detail::is_utc<T>::value) {
                     if (row.*(f.member) == UtcTime{}) {
                         row.*(f.member) = now;
                     }
                 }
                 if (!names.empty()) {
                     names += ", ";
                     marks += ", ";
                 }
                 names += f.name;
                 marks += "?";
             }()),
             ...);
        },
        Row::COLUMNS);
    std::string sql;
    sql.append("INSERT INTO ")
        .append(Row::TABLE)
        .append(" (")
        .append(names)
        .append(") VALUES (")
        .append(marks);
    sql.append(")");
    SQLite::Statement st(conn, sql);
    int i = 1;
    std::apply([&](const auto&... f) { (bind_value(st, i++, row.*(f.member)), ...); }, Row::COLUMNS);
    st.exec();
}

// Writes every column of rows by id, one statement prepared for them all: saving many rows of a table
// in one transaction prepares its UPDATE once. Tables whose updated_at is refreshed take the current time.
template <class Row> class RowUpdate {
public:
    explicit RowUpdate(Connection& conn) : st_(conn, sql()) {}

    void operator()(Row& row) {
        if constexpr (Row::REFRESH_UPDATED_AT) {
            row.updated_at = utcnow();
        }
        st_.reset();
        int i = 1;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (std::string_view(f.name) != "id") {
                         bind_value(st_, i++, row.*(f.member));
                     }
                 }()),
                 ...);
            },
            Row::COLUMNS);
        bind_value(st_, i, row.id);
        st_.exec();
    }

private:
    static std::string sql() {
        std::string sets;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (std::string_view(f.name) == "id") {
                         return;
                     }
                     if (!sets.empty()) {
                         sets += ", ";
                     }
                     sets += f.name;
                     sets += " = ?";
                 }()),
                 ...);
            },
            Row::COLUMNS);
        std::string text;
        text.append("UPDATE ").append(Row::TABLE).append(" SET ").append(sets).append(" WHERE id = ?");
        return text;
    }

    SQLite::Statement st_;
};

// Writes every column of the row by id (RowUpdate for one row).
template <class Row> void update(Connection& conn, Row& row) { RowUpdate<Row>{conn}(row); }

} // namespace zorvan::db
