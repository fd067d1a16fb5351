#include "services/source/source_service.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/models.h"
#include "db/session.h"
#include "services/source/authorized_chapters.h"
#include "services/project/story_dossier_service.h"
#include "services/source/chapter_parser.h"

#include <fmt/format.h>
#include <iconv.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cerrno>

namespace zorvan {

namespace fs = std::filesystem;

const std::set<std::string> SourceService::SUPPORTED = {".txt", ".docx"};

namespace {

std::optional<std::string> gb18030_to_utf8(const std::string& in) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    bool ok = true;
    while (src_left > 0) {
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        if (r != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            std::size_t used = out.size() - dst_left;
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dst_left = out.size() - used;
            continue;
        }
        ok = false; // EILSEQ or EINVAL: not GB18030
        break;
    }
    iconv_close(cd);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(out.size() - dst_left);
    return out;
}

struct ZipArchive {
    zip_t* z = nullptr;
    ~ZipArchive() {
        if (z) {
            zip_discard(z);
        }
    }
};

struct ZipFile {
    zip_file_t* f = nullptr;
    ~ZipFile() {
        if (f) {
            zip_fclose(f);
        }
    }
};

bool local_name_is(const pugi::xml_node& node, const char* local) {
    const char* name = node.name();
    const char* colon = std::strchr(name, ':');
    return std::strcmp(colon ? colon + 1 : name, local) == 0;
}

void paragraph_text(const pugi::xml_node& node, std::string& out) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (local_name_is(child, "t")) {
            out += child.text().get();
        } else if (local_name_is(child, "tab")) {
            out += "\t";
        } else if (local_name_is(child, "br") || local_name_is(child, "cr")) {
            out += "\n";
        } else if (local_name_is(child, "delText") || local_name_is(child, "instrText") ||
                   local_name_is(child, "pPr") || local_name_is(child, "rPr")) {
            continue;
        } else {
            paragraph_text(child, out);
        }
    }
}

} // namespace

std::string decode_txt_bytes(const std::string& bytes) {
    if (text::is_valid_utf8(bytes)) {
        if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            return bytes.substr(3);
        }
        return bytes;
    }
    if (auto gb = gb18030_to_utf8(bytes)) {
        return *gb;
    }
    throw ValueError("无法识别TXT编码");
}

std::string read_docx_text(const fs::path& path, std::uintmax_t max_xml_bytes) {
    int err = 0;
    ZipArchive archive;
    archive.z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!archive.z) {
        throw ValueError("无法读取DOCX文件：文件不是有效的DOCX文档。");
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive.z, "word/document.xml", 0, &st) != 0) {
        throw ValueError("无法读取DOCX文件：缺少正文部分 word/document.xml。");
    }
    const std::string too_large = "DOCX正文展开后过大，已拒绝读取。";
    if ((st.valid & ZIP_STAT_SIZE) && st.size > max_xml_bytes) {
        throw ValueError(too_large);
    }
    ZipFile file;
    file.f = zip_fopen(archive.z, "word/document.xml", 0);
    if (!file.f) {
        throw ValueError("无法读取DOCX文件：正文部分无法解压。");
    }
    // The declared size can lie; count what actually comes out.
    std::string xml;
    char buf[65536];
    while (true) {
        zip_int64_t n = zip_fread(file.f, buf, sizeof buf);
        if (n < 0) {
            throw ValueError("无法读取DOCX文件：正文部分已损坏。");
        }
        if (n == 0) {
            break;
        }
        xml.append(buf, static_cast<std::size_t>(n));
        if (xml.size() > max_xml_bytes) {
            throw ValueError(too_large);
        }
    }
    pugi::xml_document doc;
    // No DOCTYPE processing: entities are never expanded or fetched.
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!parsed) {
        throw ValueError(std::string("无法读取DOCX文件：") + parsed.description());
    }
    pugi::xml_node root = doc.document_element();
    pugi::xml_node body;
    for (pugi::xml_node child : root.children()) {
        if (local_name_is(child, "body")) {
            body = child;
            break;
        }
    }
    std::vector<std::string> paragraphs;
    for (pugi::xml_node child : body.children()) {
        if (child.type() == pugi::node_element && local_name_is(child, "p")) {
            std::string p;
            paragraph_text(child, p);
            paragraphs.push_back(std::move(p));
        }
    }
    return text::join(paragraphs, "\n");
}

SourceService::SourceService(RecordSourceDocument record_source_document)
    : record_(std::move(record_source_document)) {}

void SourceService::record(const ProjectContext& ctx, const std::string& document_id) const {
    if (record_) {
        record_(ctx, document_id);
    } else {
        StoryDossierService().record_source_document(ctx, document_id);
    }
}

std::optional<ImportResult> SourceService::get_latest_document(const ProjectContext& ctx) const {
    auto doc = db::make_session_factory(ctx.db_path).read(
        [&](db::Connection& conn) { return latest_source_document(conn, ctx.project_id); });
    if (!doc) {
        return std::nullopt;
    }
    return ImportResult{doc->id, doc->file_name, doc->total_chars, doc->chapter_count, false};
}

ImportResult SourceService::import_document(const ProjectContext& ctx, const fs::path& source_path,
                                            const std::string& document_type,
                                            const ImportProgress& progress_callback) const {
    auto report = [&](int percent, const char* code, const std::string& label) {
        if (progress_callback) {
            progress_callback(percent, code, label);
        }
    };
    report(2, "VALIDATING", "正在检查小说文件");
    std::error_code ec;
    if (!fs::is_regular_file(source_path, ec)) {
        throw NotFoundError("找不到小说文件：" + source_path.string());
    }
    const std::string ext = text::to_lower(source_path.extension().string());
    if (!SUPPORTED.count(ext)) {
        throw ValueError("当前只支持 TXT / DOCX");
    }
    const std::string file_name = source_path.filename().string();

    report(8, "HASHING", "正在确认文件完整性");
    const std::string file_hash = files::sha256_file_hex(source_path);

    report(18, "CHECKING_DUPLICATE", "正在检查是否已经导入");
    auto sessions = db::make_session_factory(ctx.db_path);
    struct Existing {
        std::optional<db::SourceDocument> same, oldest;
    };
    Existing existing = sessions.read([&](db::Connection& conn) {
        Existing e;
        e.same = db::query_one<db::SourceDocument>(conn, "WHERE project_id = ? AND file_hash = ? LIMIT 1",
                                                   ctx.project_id, file_hash);
        e.oldest = db::query_one<db::SourceDocument>(conn, "WHERE project_id = ? ORDER BY imported_at, rowid LIMIT 1",
                                                     ctx.project_id);
        return e;
    });
    if (existing.same) {
        report(85, "DOSSIER", "正在确认本剧原著档案");
        record(ctx, existing.same->id);
        report(100, "DONE", "小说已存在，无需重复导入");
        return ImportResult{existing.same->id, existing.same->file_name, existing.same->total_chars,
                            existing.same->chapter_count, true};
    }
    if (existing.oldest) {
        throw SourceImportLockedError("当前项目已经导入小说，不能再导入其他小说；如需导入新的小说，请先新建项目。");
    }

    report(25, "READING", "正在读取小说内容");
    std::string raw;
    if (ext == ".txt") {
        raw = decode_txt_bytes(files::read_bytes_capped(source_path, MAX_TXT_BYTES, "小说文件过大，已拒绝读取。"));
    } else {
        raw = read_docx_text(source_path);
    }

    report(42, "PARSING", "正在识别章节与正文");
    const std::string normalized = normalize_text(raw);
    raw.clear();
    raw.shrink_to_fit();
    std::vector<ParsedChapter> chapters = parse_chapters(normalized);
    const long long total_chars = static_cast<long long>(text::length(normalized));
    const std::string document_id = new_id("DOC");

    report(58, "COPYING", "正在安全保存原始文件");
    const fs::path relative = fs::path("source") / "original" / (document_id + "_" + file_name);
    const fs::path stored = ctx.root / relative;
    fs::copy_file(source_path, stored, fs::copy_options::none);
    fs::last_write_time(stored, fs::last_write_time(source_path));

    report(72, "SAVING_CHAPTERS", fmt::format("正在保存{}章内容", chapters.size()));
    sessions.write([&](db::Connection& conn) {
        db::SourceDocument doc;
        doc.id = document_id;
        doc.project_id = ctx.project_id;
        doc.document_type = document_type;
        doc.file_name = file_name;
        doc.stored_path = relative.string();
        doc.file_hash = file_hash;
        doc.material_availability = "FULL_TEXT";
        doc.total_chars = static_cast<int>(total_chars);
        doc.chapter_count = static_cast<int>(chapters.size());
        db::insert(conn, doc);
        for (const auto& ch : chapters) {
            db::SourceChapter row;
            row.id = new_id("CH");
            row.document_id = document_id;
            row.project_id = ctx.project_id;
            row.chapter_index = ch.index;
            row.chapter_title = ch.title;
            row.raw_text = ch.text;
            row.normalized_text = normalize_text(ch.text);
            row.char_count = static_cast<int>(text::length(ch.text));
            row.start_offset = static_cast<int>(ch.start_offset);
            row.end_offset = static_cast<int>(ch.end_offset);
            row.content_hash = files::sha256_hex(ch.text);
            db::insert(conn, row);
        }
        db::execute(conn, "UPDATE projects SET project_status = ? WHERE id = ?", "SOURCE_IMPORTED", ctx.project_id);
    });

    report(90, "DOSSIER", "正在建立本剧原著事实层");
    record(ctx, document_id);
    report(100, "DONE", "小说导入完成");
    return ImportResult{document_id, file_name, total_chars, static_cast<long long>(chapters.size()), false};
}

} // namespace zorvan
