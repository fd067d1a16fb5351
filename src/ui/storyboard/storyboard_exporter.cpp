/*
 * Turns one unit or a whole episode into a folder of prompt texts and numbered reference pictures.
 * An export first gathers its records through assets_for_unit and stops with a box if a picture is
 * missing; then it asks for a parent folder, lets the page compile the texts and hands a work
 * function to start. The work uses only copied data and names its new folder as soon as that
 * exists, so that start can take back a half-written package. Boxes and status lines wait in the
 * function the work returns.
 */
#include "ui/storyboard/storyboard_exporter.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/pictures.h"
#include "core/system_messages.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <exception>
#include <system_error>

namespace zorvan {

namespace fs = std::filesystem;

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::unit_duration;
using storyboard_ui::unit_list;
using storyboard_ui::whole;

namespace {

// Counted in characters, not bytes: 80 Chinese characters already take 240 bytes in UTF-8.
constexpr std::size_t MAX_NAME_CHARACTERS = 80;

std::string number(long long value) {
    return std::to_string(value);
}

// "第{i}个{d}秒单元".
std::string unit_label(const Json& unit) {
    return "第" + number(whole(member(unit, "unit_index"))) + "个" + number(unit_duration(unit)) + "秒单元";
}

QString path_text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

void inform(QWidget* parent, const QString& title, const QString& text) {
    prompter().message(parent, Prompter::Icon::Information, title, text);
}

// Writes the checked bytes of `source` as `target`, with the source's modification time.
void copy_image(const fs::path& source, std::string_view bytes, const fs::path& target) {
    std::error_code error;
    // An existing target is refused rather than overwritten. Within one unit this does not arise
    // by itself, since the folder is new and each record has its own position.
    if (fs::exists(target, error)) {
        throw OSError("复制参考图失败：" + target.string() + "已经存在。");
    }
    try {
        files::write_bytes(target, bytes);
    } catch (const std::exception& error) {
        // The kind stays, so that a full disk is told with what the whole export needs.
        throw SystemFailure(classify_failure(error),
                            "复制参考图失败：无法写入" + target.string() + "\n" + user_message(error));
    }
    // Both calls report into an error code that is not looked at, so a modification time that
    // cannot be carried over does not fail an export whose picture is already written.
    fs::last_write_time(target, fs::last_write_time(source, error), error);
}

// A folder that cannot be made, in the user's words (the system's own text goes to the log).
[[noreturn]] void folder_failure(const fs::path& folder, const std::error_code& error) {
    throw SystemFailure(trouble_of_errno(error.value()),
                        "无法创建导出文件夹：" + folder.string() + "\n" + errno_message(error.value()));
}

void make_folder(const fs::path& folder) {
    std::error_code error;
    // The return value is no use here: it is also false when the folder already exists. Only the
    // error code tells a failure.
    fs::create_directories(folder, error);
    if (error) {
        folder_failure(folder, error);
    }
}

// Roughly what an export writes: its pictures whole and its texts (line breaks doubled and the
// byte-order mark included), so that a full disk is told what the whole export needs.
std::uintmax_t export_bytes(const std::vector<UnitExportRecord>& records,
                            const std::vector<std::string>& texts) {
    std::uintmax_t total = 0;
    for (const UnitExportRecord& record : records) {
        std::error_code error;
        // A skipped reference counts as 0. A file whose size cannot be read must count as 0 too,
        // because file_size then returns the largest possible value, which would ruin the sum.
        const std::uintmax_t size = record.image ? fs::file_size(*record.image, error) : 0;
        total += error ? 0 : size;
    }
    for (const std::string& text : texts) {
        // Doubling covers the worst case, a text of nothing but line breaks, and the 64 more than
        // cover the byte-order mark and the last CR LF. A text of 1000 bytes counts as 2064.
        total += 2 * text.size() + 64;
    }
    return total;
}

} // namespace

// The page is also the QObject parent, so the exporter is deleted together with the page its boxes
// open over.
StoryboardExporter::StoryboardExporter(ProjectContext ctx,
                                       std::function<std::string(const Json&)> prompt_text, QWidget* page)
    : QObject(page), ctx_(std::move(ctx)), prompt_text_(std::move(prompt_text)), page_(page) {}

// ---- building blocks ----

std::string StoryboardExporter::safe_name(const std::string& value, const std::string& fallback) {
    // Dots and spaces at the start go as well: a name beginning with a dot is hidden outside Windows.
    std::string_view rest = value;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '.')) {
        rest.remove_prefix(1);
    }
    // Room is kept for the "_2" of a taken folder name and for a temporary sibling.
    std::string name = files::safe_file_name(rest, files::TEMPORARY_SUFFIX_BYTES, fallback);
    // The cut can leave a space or a dot at the new end, so the shortened name goes through the
    // cleaning a second time. A name of 90 characters keeps its first 80.
    if (text::length(name) > MAX_NAME_CHARACTERS) {
        name = files::safe_file_name(text::left(name, MAX_NAME_CHARACTERS), files::TEMPORARY_SUFFIX_BYTES,
                                     fallback);
    }
    return name;
}

// Tries the plain name first and then counts upwards from 2. With "A" and "A_2" taken, the result
// is "A_3". The returned folder is always one this call has created, which is what allows a failed
// export to delete it whole.
fs::path StoryboardExporter::unique_folder(const fs::path& parent, const std::string& name) {
    make_folder(parent);
    const std::string safe = safe_name(name);
    fs::path candidate = parent / safe;
    for (int suffix = 2;; ++suffix) {
        // Fresh for each candidate. The check below looks at the link itself, so a link pointing
        // nowhere also counts as a taken name.
        std::error_code error;
        // create_directory refuses a taken name atomically: false when something of that name exists.
        if (!fs::exists(fs::symlink_status(candidate, error)) && fs::create_directory(candidate, error)) {
            return candidate;
        }
        // A taken name leaves the error clear or set to file_exists, and the next suffix is tried.
        // Any other error, such as a parent without write permission, would come back for each
        // suffix and keep the loop going forever, so it is thrown.
        if (error && error != std::errc::file_exists) {
            folder_failure(candidate, error);
        }
        candidate = parent / (safe + "_" + number(suffix));
    }
}

std::optional<fs::path> StoryboardExporter::choose_parent(const QString& title) {
    const fs::path exports = ctx_.root / "exports";
    std::error_code error;
    // A failure here is ignored: the folder is only where the dialog opens, and the user may
    // choose another. The chosen one is checked when unique_folder creates inside it.
    fs::create_directories(exports, error);
    const QString chosen = prompter().existing_directory(page_, title, path_text(exports));
    // An empty answer means that nothing was chosen; both exports then end without a message.
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return fs::path(chosen.toStdString());
}

// Gives the full path of a stored image, or nothing when the value is blank, leads outside the
// project or names no regular file. Callers see no difference between these cases and report the
// image as missing.
std::optional<fs::path> StoryboardExporter::resolve_image(const Json& stored_path) const {
    const std::string stored = text::trim(scalar_form(stored_path));
    if (stored.empty()) {
        return std::nullopt;
    }
    try {
        fs::path path(stored);
        if (path.is_relative()) {
            path = ctx_.root / path;
        }
        // Both paths are resolved before they are compared, so that ".." parts and links cannot
        // make an outside file look like one of the project's.
        const fs::path resolved = fs::weakly_canonical(path);
        const fs::path root = fs::weakly_canonical(ctx_.root);
        // Only images inside the project count: a stored path from elsewhere is not exported.
        const auto [root_end, unused] =
            std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        (void)unused;
        // The paths are compared part by part, and the image is inside only if the root's parts
        // are used up. For the root /p/one, /p/one/img/a.png passes, while /p/one2/a.png stops at
        // "one2", though a plain text prefix would have matched.
        if (root_end != root.end() || !fs::is_regular_file(resolved)) {
            return std::nullopt;
        }
        return resolved;
    } catch (const std::exception&) {
        // weakly_canonical and is_regular_file throw on file system errors; for the caller that is
        // simply an image that is not there.
        return std::nullopt;
    }
}

std::pair<std::vector<UnitExportRecord>, std::vector<std::string>>
StoryboardExporter::assets_for_unit(const Json& unit) const {
    std::vector<UnitExportRecord> records;
    std::vector<std::string> missing;
    int position = 0;
    for (const Json* binding : StoryboardAssetService::assets_for_video_prompt(unit)) {
        // Counts every binding, whether its image is exported, skipped or missing, so that the
        // numbers stay those of the unit's references. With the second of three skipped, the files
        // are 图1 and 图3, not 图1 and 图2.
        ++position;
        // Tested before the image is looked up: a skipped reference gets a record without an image
        // even if a path is still stored, and it never blocks an export.
        if (scalar_form(member(*binding, "preparation_status")) == "SKIPPED") {
            records.push_back({position, *binding, std::nullopt});
            continue;
        }
        std::string name = scalar_form(member(*binding, "name"));
        if (name.empty()) {
            name = "未命名资产";
        }
        if (std::optional<fs::path> image = resolve_image(member(*binding, "reference_image_path"))) {
            // A bound file that is no picture (bound before pictures were checked) is not handed on. Only
            // its header is read here; the copy checks the whole picture it writes.
            const pictures::Checked checked = pictures::check_file_header(*image);
            if (checked) {
                records.push_back({position, *binding, std::move(image)});
            } else if (const std::string past = pictures::past_limits_text(checked); !past.empty()) {
                missing.push_back("图" + number(position) + "｜" + name + "（参考图" + past + "请重新上传）");
            } else {
                missing.push_back("图" + number(position) + "｜" + name +
                                  "（参考图不是可读取的图片，请重新上传）");
            }
            continue;
        }
        missing.push_back("图" + number(position) + "｜" + name);
    }
    return {std::move(records), std::move(missing)};
}

void StoryboardExporter::write_text(const fs::path& path, const std::string& text) {
    // CR LF throughout and one final line break, whatever the text brought.
    std::string lines = text::replace_all(text::replace_all(text, "\r\n", "\n"), "\r", "\n");
    lines.push_back('\n');
    files::write_text_with_bom(path, text::replace_all(lines, "\n", "\r\n"));
}

// Takes the text by value because the note on skipped references may be added to it. The finished
// text is returned so that the episode's collected file carries the same note as the unit's own.
std::string StoryboardExporter::write_unit_export(const fs::path& folder, const Json& unit, std::string text,
                                                  const std::vector<UnitExportRecord>& records) {
    std::vector<std::string> skipped;
    for (const UnitExportRecord& record : records) {
        if (!record.image) {
            skipped.push_back("图" + number(record.position));
        }
    }
    if (!skipped.empty()) {
        text += "\n\n【本次导出说明】\n" + text::join(skipped, "、") +
                "未提供参考图（用户选择跳过），请视频模型按文字提示处理。";
    }
    const std::string d = number(unit_duration(unit));
    write_text(folder / safe_name(unit_label(unit) + "_完整提示词.txt", "完整" + d + "秒分镜提示词.txt"),
               text);
    for (const UnitExportRecord& record : records) {
        if (!record.image) {
            continue;
        }
        // Named after its real kind: an export never writes a .png that is not one. The bytes checked are
        // the bytes written.
        const pictures::Loaded loaded = pictures::load_file(*record.image);
        // assets_for_unit has read only the header, and the file may have changed since, so the
        // whole picture is checked again. Throwing here fails the entire export, in an episode the
        // units already written included.
        if (!loaded.checked) {
            const std::string past = pictures::past_limits_text(loaded.checked);
            throw ValueError("图" + number(record.position) + "的参考图“" +
                             pictures::display_name(*record.image) + "”" +
                             (past.empty() ? "已不是可读取的图片，" : past) + "请重新上传后再导出。");
        }
        copy_image(
            *record.image, loaded.bytes,
            folder / ("图" + number(record.position) +
                      pictures::stored_extension(record.image->extension().string(), *loaded.checked.kind)));
    }
    return text;
}

// ---- the two exports ----

void StoryboardExporter::export_unit(const Json& unit) {
    // A second request while an export is running is dropped without a box. start sets the flag,
    // and it falls when the outcome comes in.
    if (exporting_) {
        return;
    }
    const long long d = unit_duration(unit);
    const auto [records, missing] = assets_for_unit(unit);
    // Checked before the folder dialog, so that nobody picks a place for an export that cannot
    // happen.
    if (!missing.empty()) {
        QStringList lines;
        for (const std::string& line : missing) {
            lines << q(line);
        }
        inform(page_, QStringLiteral("暂时不能导出"),
               QStringLiteral("当前%1秒单元还有未准备好的资产参考图：\n").arg(d) +
                   lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n请先上传、生成或跳过这些资产。"));
        return;
    }
    const std::optional<fs::path> parent = choose_parent(QStringLiteral("选择%1秒单元导出位置").arg(d));
    if (!parent) {
        return;
    }
    std::string title = scalar_form(member(unit, "title"));
    if (title.empty()) {
        title = "分镜";
    }
    // The files are written, and each picture checked whole, off the GUI thread; the texts come from
    // the page now.
    const std::string text = prompt_text_(unit);
    const std::string name = unit_label(unit) + "_" + title;
    start(QStringLiteral("正在导出所选%1秒单元……").arg(d), export_bytes(records, {text}),
          [=, this, target = *parent](fs::path& made) -> std::function<void()> {
              // made is assigned before anything is written into the folder. If unique_folder
              // itself throws, made stays empty and nothing is removed.
              made = unique_folder(target, name);
              write_unit_export(made, unit, text, records);
              // Runs after the work has ended, when made no longer exists, so the path is captured
              // as a copy.
              return [this, folder = made, d] {
                  emit status(QStringLiteral("已导出所选%1秒单元：").arg(d) + path_text(folder));
                  inform(page_, QStringLiteral("%1秒单元导出完成").arg(d),
                         QStringLiteral("提示词和资产图已保存到：\n") + path_text(folder));
              };
          });
}

void StoryboardExporter::start(const QString& busy_text, std::uintmax_t needed_bytes,
                               std::function<std::function<void()>(fs::path& made)> work) {
    exporting_ = true;
    emit status(busy_text);
    BackgroundCall::start(this, [this, needed_bytes, work = std::move(work)]() -> std::function<void()> {
        fs::path made;
        std::function<void()> outcome;
        try {
            outcome = work(made);
        } catch (const std::exception& error) {
            // What was written of a failed export is taken back whole.
            if (!made.empty()) {
                // Errors of the clean-up are dropped, so that the user is shown the failure that
                // ended the export and not one that followed from it.
                std::error_code ignored;
                fs::remove_all(made, ignored);
            }
            // A full disk is told what the whole export needs, not what the file that failed did.
            const QString failure =
                classify_failure(error) == SystemTrouble::disk_full
                    ? QString::fromStdString(trouble_message(SystemTrouble::disk_full, needed_bytes))
                    : failure_text(error);
            outcome = [this, failure] {
                prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("导出失败"), failure);
            };
        }
        return [this, outcome] {
            exporting_ = false;
            // Cleared before the outcome runs, because a successful export sets its own status
            // line there and clearing afterwards would wipe it. After a failure the line stays
            // empty.
            emit status(QString());
            outcome();
        };
    });
}

// Works in the same steps as export_unit but checks all units before asking for a folder, so an
// episode is exported complete or not at all.
void StoryboardExporter::export_episode(const Json& episode) {
    if (exporting_) {
        return;
    }
    std::vector<Json> units;
    const Json& stored = unit_list(episode);
    if (stored.is_array()) {
        for (const Json& unit : stored) {
            if (unit.is_object()) {
                units.push_back(unit);
            }
        }
    }
    // Puts the units in unit order whatever order they are stored in; units of the same index keep
    // their stored order.
    std::stable_sort(units.begin(), units.end(), [](const Json& a, const Json& b) {
        return whole(member(a, "unit_index")) < whole(member(b, "unit_index"));
    });
    if (units.empty()) {
        inform(page_, QStringLiteral("暂时不能导出"), QStringLiteral("当前分集还没有生成分镜单元。"));
        return;
    }

    std::vector<std::vector<UnitExportRecord>> unit_records;
    QStringList problems;
    for (const Json& unit : units) {
        const Json& segments = member(unit, "segments");
        // Problems are collected over all units instead of stopping at the first, so that one box
        // lists everything still to do.
        if (!segments.is_array() || segments.empty()) {
            problems << q(unit_label(unit) + "：分镜词尚未生成");
        }
        auto [records, missing] = assets_for_unit(unit);
        for (const std::string& line : missing) {
            problems << q(unit_label(unit) + "：" + line);
        }
        // Added for every unit, even one with problems, so that unit_records[i] belongs to
        // units[i]. texts is filled in the same order, and the work relies on both.
        unit_records.push_back(std::move(records));
    }
    if (!problems.isEmpty()) {
        inform(page_, QStringLiteral("本集暂时不能导出"),
               QStringLiteral("以下内容还没有准备好：\n") + problems.join(QLatin1Char('\n')) +
                   QStringLiteral("\n\n请先完成准备后再导出本集。"));
        return;
    }

    const std::optional<fs::path> parent = choose_parent(QStringLiteral("选择本集导出位置"));
    if (!parent) {
        return;
    }
    const long long episode_index = whole(member(episode, "episode_index"));
    std::vector<std::string> texts;
    for (const Json& unit : units) {
        texts.push_back(prompt_text_(unit));
    }
    // Each text twice: in its unit's folder and in the episode's file of all prompts.
    std::vector<UnitExportRecord> all_records;
    for (const std::vector<UnitExportRecord>& records : unit_records) {
        all_records.insert(all_records.end(), records.begin(), records.end());
    }
    // The second call counts the texts without pictures. One text of 1000 bytes and one picture of
    // 5000 give 5000 + 2064 + 2064 = 9128.
    const std::uintmax_t needed = export_bytes(all_records, texts) + export_bytes({}, texts);
    start(QStringLiteral("正在导出本集分镜交付包……"), needed,
          [=, this, target = *parent](fs::path& made) -> std::function<void()> {
              made = unique_folder(target, "第" + number(episode_index) + "集_分镜交付包");
              std::vector<std::string> blocks;
              const std::string rule(24, '=');
              for (std::size_t i = 0; i < units.size(); ++i) {
                  const Json& unit = units[i];
                  const long long index = whole(member(unit, "unit_index"));
                  std::string ii = number(index);
                  // Pads to two digits, so that folders sorted by name follow the unit order up to
                  // 99: 3 becomes "03", 12 stays "12".
                  if (index >= 0 && ii.size() < 2) {
                      ii.insert(0, 2 - ii.size(), '0');
                  }
                  const std::string d = number(unit_duration(unit));
                  // Two units of one index would otherwise share a folder and overwrite each other's images.
                  const fs::path folder =
                      unique_folder(made, safe_name(ii + "_" + unit_label(unit), d + "秒单元"));
                  const std::string text = write_unit_export(folder, unit, texts[i], unit_records[i]);
                  blocks.push_back(rule + "\n" + unit_label(unit) + "｜" +
                                   scalar_form(member(unit, "title")) + "\n" + rule + "\n" + text);
              }
              // Written last, because its blocks are the texts the units' exports have returned.
              write_text(made / "本集全部分镜.txt", text::join(blocks, "\n\n"));
              return [this, package = made] {
                  emit status(QStringLiteral("已导出本集分镜交付包：") + path_text(package));
                  inform(page_, QStringLiteral("本集导出完成"),
                         QStringLiteral("本集全部提示词和资产图已保存到：\n") + path_text(package));
              };
          });
}

} // namespace zorvan
