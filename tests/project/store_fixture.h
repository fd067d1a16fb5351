/*
 * Base fixture for tests that need a real project on disk. SetUp creates the project, and the
 * helpers reach its database through ctx.db_path, so they can be used only after SetUp has run.
 * Each helper call builds its own session factory, so tests read what was stored.
 */
#pragma once

#include "core/ids.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan::test {

// A fresh project in a temporary folder.
class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    ProjectContext ctx;

    void SetUp() override { ctx = ProjectService().create_project(dir.path(), "测试项目"); }

    // Hands back the result of fn, so the tests use it for reads as well.
    template <class F> auto write(F&& fn) {
        return db::make_session_factory(ctx.db_path).write(std::forward<F>(fn));
    }

    // An imported novel row of the project.
    db::SourceDocument add_document(const std::string& file_name, const std::string& hash,
                                    std::optional<UtcTime> imported_at = std::nullopt) {
        db::SourceDocument doc;
        doc.id = new_id("DOC");
        doc.project_id = ctx.project_id;
        doc.file_name = file_name;
        doc.stored_path = "source/original/" + file_name;
        doc.file_hash = hash;
        doc.total_chars = 1000;
        doc.chapter_count = 3;
        // Without a given time, the default of the model stays.
        if (imported_at) {
            doc.imported_at = *imported_at;
        }
        write([&](db::Connection& c) { db::insert(c, doc); });
        return doc;
    }

    int64_t count(const std::string& sql) {
        // A query without a value counts as 0.
        return write([&](db::Connection& c) { return db::scalar_int(c, sql).value_or(0); });
    }
};

} // namespace zorvan::test
