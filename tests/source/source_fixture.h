/*
 * Gives the source tests a project on disk and a way to build long strings. The constructor makes
 * the folders, then the database inside them, then the project row under the id held in ctx, so a
 * service can start from ctx alone.
 */
#pragma once

#include "core/ids.h"
#include "db/models.h"
#include "db/schema.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "support/test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zorvan::test {

// `unit` written `n` times.
inline std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += unit;
    }
    return s;
}

// A project folder with a fresh database and one project row.
struct Step1Project {
    TempDir dir;
    ProjectContext ctx;

    Step1Project() {
        ctx.project_id = new_id("PRJ");
        ctx.name = "测试项目";
        ctx.root = dir.path() / "project";
        ctx.db_path = ctx.root / "project.db";
        std::filesystem::create_directories(ctx.root / "source" / "original");
        std::filesystem::create_directories(ctx.root / "cache");
        db::initialize_database(ctx.db_path);
        db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
            // The status is left at its default, which the tests read back as NEW.
            db::Project p;
            p.id = ctx.project_id;
            p.name = ctx.name;
            p.app_version = "test";
            db::insert(conn, p);
        });
    }

    std::string status() const {
        // Reads through a session of its own and relies on the row that the constructor inserted.
        return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
            return db::get_by_id<db::Project>(conn, ctx.project_id)->project_status;
        });
    }
};

} // namespace zorvan::test
