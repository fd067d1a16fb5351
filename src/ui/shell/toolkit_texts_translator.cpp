#include "ui/shell/toolkit_texts_translator.h"

#include <cstring>

namespace zorvan {

namespace {

struct Text {
    const char* context;
    const char* source;
    const char* chinese;
};

// The file type column names what is no file by these (newer than the catalogue).
constexpr Text TEXTS[] = {
    {"QAbstractFileIconProvider", "Drive", "驱动器"},
    {"QAbstractFileIconProvider", "Folder", "文件夹"},
    {"QAbstractFileIconProvider", "Shortcut", "快捷方式"},
    {"QAbstractFileIconProvider", "Unknown", "未知"},
};

} // namespace

QString ToolkitTextsTranslator::translate(const char* context, const char* source_text,
                                          const char* /*disambiguation*/, int /*n*/) const {
    if (context == nullptr || source_text == nullptr) {
        return {};
    }
    for (const Text& text : TEXTS) {
        if (std::strcmp(context, text.context) == 0 && std::strcmp(source_text, text.source) == 0) {
            return QString::fromUtf8(text.chinese);
        }
    }
    return {};
}

} // namespace zorvan
