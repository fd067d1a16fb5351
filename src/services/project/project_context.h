#pragma once

#include <filesystem>
#include <string>

namespace zorvan {

// The open project, passed first to every service operation. Services keep no project state.
struct ProjectContext {
    std::string project_id;
    std::string name;
    std::filesystem::path root;    // the project folder
    std::filesystem::path db_path; // root / "project.db"
};

} // namespace zorvan
