/*
 * Imports a novel from a TXT or DOCX file into a project, which holds one novel. import_document
 * hashes the file, settles copies left by interrupted imports, and then either returns the known
 * document, refuses a second novel or goes on to decode, split and store. The original is copied
 * under a temporary name, the rows are committed, and only then is the copy renamed. A
 * mutex-guarded set of copies in progress keeps the settling step away from imports still running
 * in this process. Failures surface as exceptions, progress through an optional callback.
 */
#include "services/source/source_service.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/story_dossier_service.h"
#include "services/source/authorized_chapters.h"
#include "services/source/chapter_parser.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <unicode/ucnv.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>

namespace zorvan {

namespace fs = std::filesystem;

const std::set<std::string> SourceService::SUPPORTED = {".txt", ".docx"};

namespace {

// GB18030 through ICU, whose table is the 2005 mapping for every code; glibc's iconv refuses some valid
// four-byte codes and maps a few two-byte codes otherwise. Any invalid or cut-off sequence refuses the
// whole text.
std::optional<std::string> gb18030_to_utf8(const std::string& in) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> gb(ucnv_open("GB18030", &status), ucnv_close);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::unique_ptr<UConverter, void (*)(UConverter*)> utf8(ucnv_open("UTF-8", &status), ucnv_close);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // ICU by default replaces bad bytes with a substitution character. The stop callback turns
    // them into a failure status, and that is what makes this function return nothing for a
    // damaged text.
    ucnv_setToUCallBack(gb.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // A two-byte GB18030 character usually becomes three bytes of UTF-8, hence one and a half
    // times the input: 1000 bytes holding 500 such characters need 1500, and 1516 are reserved.
    // The loop below grows the buffer if that is not enough.
    std::string out(in.size() + in.size() / 2 + 16, '\0');
    const char* src = in.data();
    const char* const src_end = in.data() + in.size();
    char* dst = out.data();
    UChar pivot[4096];
    UChar* pivot_source = pivot;
    UChar* pivot_target = pivot;
    bool reset = true;
    for (;;) {
        // ICU functions return at once when the status already holds a failure, so the overflow of
        // the previous round has to be cleared first.
        status = U_ZERO_ERROR;
        // The pivot buffer carries UTF-16 between the two converters. Its pointers and the
        // converters' state last across rounds, so reset is true for the first call only;
        // resetting after an overflow would lose characters already read from src but not yet
        // written.
        ucnv_convertEx(utf8.get(), gb.get(), &dst, out.data() + out.size(), &src, src_end, pivot,
                       &pivot_source, &pivot_target, pivot + std::size(pivot), reset, true, &status);
        reset = false;
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            std::size_t used = static_cast<std::size_t>(dst - out.data());
            out.resize(out.size() * 2);
            // Growing may move the buffer, so the write position is rebuilt from the number of
            // bytes written.
            dst = out.data() + used;
            continue;
        }
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        break;
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

// Owns the archive handle on every exit, exceptions included. zip_discard closes it without
// writing anything back.
struct ZipArchive {
    zip_t* z = nullptr;
    ~ZipArchive() {
        if (z) {
            zip_discard(z);
        }
    }
};

// read_docx_text declares this after the ZipArchive, so it is destroyed first and the entry is
// closed before its archive goes.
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
    // Ignores the namespace prefix, so "w:t" and "t" both match "t" whichever prefix the document
    // binds.
    const char* colon = std::strchr(name, ':');
    return std::strcmp(colon ? colon + 1 : name, local) == 0;
}

// Parts of a paragraph whose text is not body text: drawings and text boxes (read on their own by a
// word processor), and the fallback copy of alternate content, which repeats the chosen branch.
bool skipped_part(const pugi::xml_node& node) {
    // delText holds text removed under change tracking and instrText holds field codes. pPr must
    // be skipped too because its tab stops are also elements named tab and would be read as tab
    // characters.
    for (const char* local :
         {"drawing", "pict", "txbxContent", "Fallback", "delText", "instrText", "pPr", "rPr"}) {
        if (local_name_is(node, local)) {
            return true;
        }
    }
    return false;
}

// Walks the paragraph in document order without recursion: a hostile document may nest runs tens of
// thousands deep.
void paragraph_text(const pugi::xml_node& paragraph, std::string& out) {
    pugi::xml_node node = paragraph.first_child();
    while (node && node != paragraph) {
        bool descend = false;
        if (node.type() == pugi::node_element) {
            if (local_name_is(node, "t")) {
                out += node.text().get();
            } else if (local_name_is(node, "tab")) {
                out += "\t";
            } else if (local_name_is(node, "br") || local_name_is(node, "cr")) {
                out += "\n";
            } else {
                // An element with no rule of its own is entered, so text is found inside runs,
                // hyperlinks and other wrappers.
                descend = !skipped_part(node);
            }
        }
        if (descend && node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs until some ancestor has a next sibling. Reaching the paragraph itself means its
        // content is used up; stopping there keeps the walk from running on into the following
        // paragraph.
        while (node != paragraph && !node.next_sibling()) {
            node = node.parent();
        }
        if (node != paragraph) {
            node = node.next_sibling();
        }
    }
}

// A copy that is still being imported: "<prefix><document id>" in source/original, renamed to its
// stored name once the rows are committed.
constexpr std::string_view IMPORTING_PREFIX = ".importing-";

// The copies that imports of this process are writing now: never taken for leftovers.
std::mutex& in_flight_guard() {
    static std::mutex guard;
    return guard;
}
std::set<std::string>& in_flight_copies() {
    static std::set<std::string> copies;
    return copies;
}

// "DOC_" and 12 upper-case hex digits, as new_id makes them.
bool is_document_id(std::string_view id) {
    return id.size() == 16 && id.substr(0, 4) == "DOC_" && std::all_of(id.begin() + 4, id.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
           });
}

// Copies left by an import that was killed: one whose rows were committed is moved to its stored
// name; any other belongs to no row and goes. Only regular files of exactly the copies' name pattern
// are touched, never through a link, never one that a row names as its stored file, and never one an
// import of this process is still writing.
void settle_interrupted_copies(const ProjectContext& ctx, const db::SessionFactory& sessions) {
    const fs::path folder = ctx.root / "source" / "original";
    std::error_code ec;
    // symlink_status does not follow links, so a source/original that is itself a link is left
    // alone. A missing folder ends here too.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        return;
    }
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code ec2;
        if (text::starts_with(name, IMPORTING_PREFIX) &&
            is_document_id(std::string_view(name).substr(IMPORTING_PREFIX.size())) &&
            entry.is_regular_file(ec2) && !entry.is_symlink(ec2)) {
            leftovers.push_back(entry.path());
        }
    }
    if (leftovers.empty()) {
        return;
    }
    // Reads the documents of all projects in the database, so a file named by any row counts as
    // taken.
    const auto documents =
        sessions.read([](db::Connection& conn) { return db::query<db::SourceDocument>(conn, ""); });
    std::set<fs::path> named;
    for (const auto& doc : documents) {
        if (!doc.stored_path.empty()) {
            named.insert((ctx.root / doc.stored_path).lexically_normal());
        }
    }
    // Held for the whole loop: a new import has to register its copy under the same mutex, so it
    // waits until the settling is over.
    std::lock_guard<std::mutex> g(in_flight_guard());
    for (const auto& temp : leftovers) {
        if (named.count(temp.lexically_normal()) || in_flight_copies().count(temp.string())) {
            continue;
        }
        const std::string document_id = temp.filename().string().substr(IMPORTING_PREFIX.size());
        const auto doc = std::find_if(documents.begin(), documents.end(), [&](const db::SourceDocument& d) {
            return d.id == document_id && d.project_id == ctx.project_id;
        });
        std::error_code ec2;
        if (doc != documents.end() && !doc->stored_path.empty()) {
            const fs::path stored = ctx.root / doc->stored_path;
            // The stored path comes from the database, so it must lie inside the folder. The
            // target must not exist either, not even as a dangling link, since a rename could
            // replace it.
            if (files::is_inside(folder, stored) && !fs::exists(fs::symlink_status(stored, ec2))) {
                fs::rename(temp, stored, ec2);
                if (!ec2) {
                    continue;
                }
            }
        }
        fs::remove(temp, ec2);
    }
}

} // namespace

// Shortens only the stem; the id prefix and the extension stay whole. Sizes are bytes, not
// characters: a 16-byte id makes a 17-byte prefix, so with ".docx" 22 bytes are taken before the
// stem gets any.
std::string stored_copy_name(const std::string& document_id, const std::string& file_name) {
    const std::string prefix = document_id + "_";
    if (prefix.size() + file_name.size() <= MAX_STORED_NAME_BYTES) {
        return prefix + file_name;
    }
    const std::string ext = fs::path(file_name).extension().string();
    const std::string stem = file_name.substr(0, file_name.size() - ext.size());
    // The inner min keeps this unsigned subtraction from wrapping to a huge number when prefix and
    // extension alone exceed the limit; the room is then 0.
    const std::size_t room =
        MAX_STORED_NAME_BYTES - std::min(MAX_STORED_NAME_BYTES, prefix.size() + ext.size());
    std::size_t cut = std::min(room, stem.size());
    // Back to the start of a character so the name stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return prefix + stem.substr(0, cut) + ext;
}

std::string decode_txt_bytes(const std::string& bytes) {
    // UTF-8 has to be tried first: many valid UTF-8 byte sequences also decode as GB18030, but
    // into the wrong characters. A leading byte order mark is removed so that it does not become
    // part of the text.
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
    // A cheap early refusal before anything is unpacked. The size is used only if the archive
    // reports one.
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
        // Checked after every block, so at most one 64 KiB buffer beyond the limit is ever held.
        if (xml.size() > max_xml_bytes) {
            throw ValueError(too_large);
        }
    }
    pugi::xml_document doc;
    // No DOCTYPE processing: entities are never expanded or fetched.
    pugi::xml_parse_result parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!parsed) {
        throw ValueError(std::string("无法读取DOCX文件：") + parsed.description());
    }
    pugi::xml_node root = doc.document_element();
    pugi::xml_node body;
    // Takes the first body element. If there is none, body stays a null node, the loop below finds
    // no children and the result is an empty string.
    for (pugi::xml_node child : root.children()) {
        if (local_name_is(child, "body")) {
            body = child;
            break;
        }
    }
    std::vector<std::string> paragraphs;
    for (pugi::xml_node child : body.children()) {
        // Only paragraphs directly under the body are collected; one nested in a table cell is
        // not. An empty paragraph still adds an empty string and so shows up as a blank line.
        if (child.type() == pugi::node_element && local_name_is(child, "p")) {
            std::string p;
            paragraph_text(child, p);
            paragraphs.push_back(std::move(p));
        }
    }
    std::string joined = text::join(paragraphs, "\n");
    // Offsets and lengths are counted in code points from here on; a stray byte would shift them all.
    if (!text::is_valid_utf8(joined)) {
        throw ValueError("无法读取DOCX文件：正文包含无效的UTF-8字符。");
    }
    return joined;
}

SourceService::SourceService(RecordSourceDocument record_source_document)
    : record_(std::move(record_source_document)) {}

void SourceService::record(const ProjectContext& ctx, const std::string& document_id) const {
    // A callback given to the constructor replaces the default dossier service, which is created
    // only when needed.
    if (record_) {
        record_(ctx, document_id);
    } else {
        StoryDossierService().record_source_document(ctx, document_id);
    }
}

std::optional<ImportResult> SourceService::get_latest_document(const ProjectContext& ctx) const {
    auto doc = db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        return latest_source_document(conn, ctx.project_id);
    });
    if (!doc) {
        return std::nullopt;
    }
    return ImportResult{doc->id, doc->file_name, doc->total_chars, doc->chapter_count, false};
}

void SourceService::settle_interrupted_imports(const ProjectContext& ctx) const {
    settle_interrupted_copies(ctx, db::make_session_factory(ctx.db_path));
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
    // Lower-cased before the lookup, so "NOVEL.TXT" is accepted; the stored file name keeps its
    // own spelling.
    const std::string ext = text::to_lower(source_path.extension().string());
    if (!SUPPORTED.count(ext)) {
        throw ValueError("当前只支持 TXT / DOCX");
    }
    const std::string file_name = source_path.filename().string();

    report(8, "HASHING", "正在确认文件完整性");
    const std::string file_hash = files::sha256_file_hex(source_path);

    report(18, "CHECKING_DUPLICATE", "正在检查是否已经导入");
    auto sessions = db::make_session_factory(ctx.db_path);
    // Runs before the duplicate check, so a copy whose rows were committed earlier can get its
    // stored name even when this import returns as a duplicate.
    settle_interrupted_copies(ctx, sessions);
    struct Existing {
        std::optional<db::SourceDocument> same, oldest;
    };
    Existing existing = sessions.read([&](db::Connection& conn) {
        Existing e;
        e.same = db::query_one<db::SourceDocument>(conn, "WHERE project_id = ? AND file_hash = ? LIMIT 1",
                                                   ctx.project_id, file_hash);
        e.oldest = db::query_one<db::SourceDocument>(
            conn, "WHERE project_id = ? ORDER BY imported_at, rowid LIMIT 1", ctx.project_id);
        return e;
    });
    // Must come before the check for any other document, since a repeated file satisfies both.
    // Recording again completes an earlier import that stopped between its commit and its record
    // call. The final true marks the result as a duplicate.
    if (existing.same) {
        report(85, "DOSSIER", "正在确认本剧原著档案");
        record(ctx, existing.same->id);
        report(100, "DONE", "小说已存在，无需重复导入");
        return ImportResult{existing.same->id, existing.same->file_name, existing.same->total_chars,
                            existing.same->chapter_count, true};
    }
    if (existing.oldest) {
        throw SourceImportLockedError(
            "当前项目已经导入小说，不能再导入其他小说；如需导入新的小说，请先新建项目。");
    }

    report(25, "READING", "正在读取小说内容");
    std::string raw;
    if (ext == ".txt") {
        raw = decode_txt_bytes(
            files::read_bytes_capped(source_path, MAX_TXT_BYTES, "小说文件过大，已拒绝读取。"));
    } else {
        raw = read_docx_text(source_path);
    }

    report(42, "PARSING", "正在识别章节与正文");
    // parse_chapters normalises again, which leaves already normalised text unchanged. Its offsets
    // and total_chars therefore count positions in the same string.
    const std::string normalized = normalize_text(raw);
    raw.clear();
    raw.shrink_to_fit();
    std::vector<ParsedChapter> chapters = parse_chapters(normalized);
    const long long total_chars = static_cast<long long>(text::length(normalized));
    const std::string document_id = new_id("DOC");

    report(58, "COPYING", "正在安全保存原始文件");
    // The row keeps only the path relative to the project root, and settling joins it to ctx.root
    // again, so the stored path does not depend on where the project folder lies.
    const fs::path relative = fs::path("source") / "original" / stored_copy_name(document_id, file_name);
    const fs::path stored = ctx.root / relative;
    // Copied under a temporary name and moved into place only after the rows are committed, so that a
    // killed import leaves no copy that no row refers to (the next open or import clears it).
    const fs::path temp = ctx.root / "source" / "original" / (std::string(IMPORTING_PREFIX) + document_id);
    struct TempCopy {
        const fs::path& path;
        bool keep = false;
        // Registers the name before the file exists; otherwise a parallel import in this process
        // could take the fresh copy for a leftover.
        explicit TempCopy(const fs::path& p) : path(p) {
            std::lock_guard<std::mutex> g(in_flight_guard());
            in_flight_copies().insert(path.string());
        }
        ~TempCopy() {
            // Unless the rows were committed, the copy is deleted here, whichever step threw. The
            // name leaves the set only after that, so the settling step never sees an unregistered
            // file that is about to be removed.
            if (!keep) {
                std::error_code ec;
                fs::remove(path, ec);
            }
            std::lock_guard<std::mutex> g(in_flight_guard());
            in_flight_copies().erase(path.string());
        }
    } temp_copy{temp};
    fs::copy_file(source_path, temp, fs::copy_options::none);
    fs::last_write_time(temp, fs::last_write_time(source_path));

    report(72, "SAVING_CHAPTERS", fmt::format("正在保存{}章内容", chapters.size()));
    // The document, its chapters and the project status are written in one session. If it throws,
    // keep is still false and the temporary copy goes as well.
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
            // raw_text is itself a slice of the normalised novel, so both columns hold the same
            // string. char_count and content_hash describe this trimmed text, while the offsets
            // also span the blank lines before the next heading.
            row.normalized_text = normalize_text(ch.text);
            row.char_count = static_cast<int>(text::length(ch.text));
            row.start_offset = static_cast<int>(ch.start_offset);
            row.end_offset = static_cast<int>(ch.end_offset);
            row.content_hash = files::sha256_hex(ch.text);
            db::insert(conn, row);
        }
        db::execute(conn, "UPDATE projects SET project_status = ? WHERE id = ?", "SOURCE_IMPORTED",
                    ctx.project_id);
    });
    // Committed: the copy belongs to its row now, and a failed move is finished by the next open or import.
    temp_copy.keep = true;
    // Throws on failure, with the rows already committed and the record call below not reached.
    // Importing the same file again then takes the duplicate path, which settles the copy and
    // records the document.
    fs::rename(temp, stored);

    report(90, "DOSSIER", "正在建立本剧原著事实层");
    record(ctx, document_id);
    report(100, "DONE", "小说导入完成");
    return ImportResult{document_id, file_name, total_chars, static_cast<long long>(chapters.size()), false};
}

} // namespace zorvan
