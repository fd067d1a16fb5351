#pragma once

#include "core/errors.h"
#include "services/project/project_context.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace zorvan {

// The project already owns a different novel.
class SourceImportLockedError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

struct ImportResult {
    std::string document_id;
    std::string file_name;
    long long total_chars = 0;
    long long chapter_count = 0;
    bool duplicate = false;
};

// (percent, stage code, stage label), called on the importing thread.
using ImportProgress = std::function<void(int, const std::string&, const std::string&)>;

// Records an imported document in the ORIGINAL layer of the story dossier; replaceable in tests.
using RecordSourceDocument = std::function<void(const ProjectContext&, const std::string& document_id)>;

// Bounds on outside files: a text file is read whole, a DOCX body part is inflated whole.
inline constexpr std::uintmax_t MAX_TXT_BYTES = 256ull * 1024 * 1024;
inline constexpr std::uintmax_t MAX_DOCX_XML_BYTES = 256ull * 1024 * 1024;

// The stored copy's file name: "<document id>_<file name>", the stem cut on a character boundary when the
// whole would pass MAX_STORED_NAME_BYTES (file systems refuse names over 255 bytes).
inline constexpr std::size_t MAX_STORED_NAME_BYTES = 240;
std::string stored_copy_name(const std::string& document_id, const std::string& file_name);

// Decodes a TXT file's bytes: UTF-8 (a leading byte-order mark dropped), else GB18030.
std::string decode_txt_bytes(const std::string& bytes);
// The body paragraphs of a DOCX document joined with LF.
std::string read_docx_text(const std::filesystem::path& path,
                           std::uintmax_t max_xml_bytes = MAX_DOCX_XML_BYTES);

// Imports the project's one novel from TXT or DOCX.
class SourceService {
public:
    static const std::set<std::string> SUPPORTED;

    SourceService() = default;
    explicit SourceService(RecordSourceDocument record_source_document);

    std::optional<ImportResult> get_latest_document(const ProjectContext& ctx) const;
    ImportResult import_document(const ProjectContext& ctx, const std::filesystem::path& source_path,
                                 const std::string& document_type = "NOVEL",
                                 const ImportProgress& progress_callback = {}) const;
    // Settles the copies in source/original that a killed import left: one whose rows were committed
    // is moved to its stored name, any other is removed. Files a row names are never touched.
    void settle_interrupted_imports(const ProjectContext& ctx) const;

private:
    RecordSourceDocument record_;
    void record(const ProjectContext& ctx, const std::string& document_id) const;
};

} // namespace zorvan
