#pragma once

#include "services/project/project_context.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// One episode of the delivery package, cleaned for the client.
struct DeliveryEpisode {
    int episode_index = 0;
    std::string title{};
    int estimated_duration_seconds = 0;
    std::string summary{};
    std::string opening_hook{};
    std::string ending_cliffhanger{};
    std::vector<std::string> visual_highlights{};
    std::vector<std::string> source_evidence{};
    std::string source_chapter_title{};
    std::string full_script{};
    std::string self_check_summary{};
};

// Five consecutive episodes (the last phase may be shorter).
struct DeliveryPhase {
    int number = 0;
    int start_episode = 0;
    int end_episode = 0;
    std::string theme{};
    std::string mainline{};
    std::string ending_hook{};
};

// A snapshot of what the earlier steps saved, built once and never refreshed.
struct DeliveryPackage {
    std::string project_name{};
    std::string source_file_name{};
    long long source_char_count = 0;
    int chapter_count = 0;
    std::string authorization_summary{};
    std::string customer_request{};
    std::string requirement_summary{};
    std::string plan_summary{};
    std::string scheme_code{};
    int target_minutes = 0;
    int actual_minutes = 0;
    int episode_duration_seconds = 0;
    std::vector<DeliveryEpisode> episodes;
    int planned_episode_count = 0;
    int approved_count = 0;
    bool includes_full_scripts = false;
    std::vector<std::string> confirmation_items{};
    std::vector<std::string> quality_warnings{};
    std::tm generated_at{}; // local time, no zone

    // Every planned episode is in the package and approved.
    bool is_ready() const;
};

// Step 6: the delivery package and its two text files. No model call, nothing written to the database.
class DeliveryExportService {
public:
    static constexpr const char* VERSION = "V1.0";
    static constexpr const char* IMPORTED_SOURCE_NAME = "客户上传已有剧本";
    static constexpr const char* INCOMPLETE_MESSAGE = "项目资料不完整，暂时无法生成交付方案。";
    static constexpr const char* NOT_READY_MESSAGE = "只有全部分集审核通过后才能导出客户方案。";
    static constexpr const char* NOTHING_WRITTEN_MESSAGE = "两个文件都没有写入，文件夹中原有的文件保持不变。";
    static const std::map<std::string, std::string> RISK_LABELS;
    static const std::map<std::string, std::string> ADAPTATION_LABELS;
    static const std::map<std::string, std::string> RETENTION_LABELS;
    static const std::map<std::string, std::string> PACING_LABELS;

    // Reads the project in one read transaction; ValueError INCOMPLETE_MESSAGE without a source
    // document, a requirement or a plan selection.
    DeliveryPackage build_package(const ProjectContext& ctx) const;
    static std::vector<DeliveryPhase> phases(const DeliveryPackage& package, int group_size = 5);

    // Each writer refuses a package that is not ready before it creates anything, then writes its file
    // into the folder (created with its parents) and returns the path.
    std::filesystem::path export_customer_txt(const DeliveryPackage& package,
                                              const std::filesystem::path& output_dir) const;
    std::filesystem::path export_professional_txt(const DeliveryPackage& package,
                                                  const std::filesystem::path& output_dir) const;
    // The customer file and the professional file, both or neither: a failure changes nothing in the
    // folder and says so (NOTHING_WRITTEN_MESSAGE, then the reason).
    std::vector<std::filesystem::path> export_all(const DeliveryPackage& package,
                                                  const std::filesystem::path& output_dir) const;

    // ---- rules ----------------------------------------------------------------------------------
    static std::string _clean_title(const std::string& title, int episode_index);
    static std::string _customerize_text(const std::string& text);
    static std::string _clip(const std::string& text, std::size_t limit);
    static std::string _base_name(const DeliveryPackage& package);
    static std::vector<std::string> _quality_warnings(const std::vector<DeliveryEpisode>& episodes);
    // The files' text lines (before the line ends and the byte-order mark).
    static std::vector<std::string> customer_lines(const DeliveryPackage& package);
    static std::vector<std::string> professional_lines(const DeliveryPackage& package);
    // UTF-8 with a byte-order mark, CR LF between lines and inside values, no final line end.
    static std::string file_bytes(const std::vector<std::string>& lines);
};

} // namespace zorvan
