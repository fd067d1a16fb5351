#pragma once

#include <QTranslator>

namespace zorvan {

// The few texts of Qt's own widgets that its Chinese catalogue lacks (the file chooser's "Folder" among
// them), in Simplified Chinese. Installed after the catalogues, so that it is asked first; it answers
// only the texts it knows.
class ToolkitTextsTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                      int n = -1) const override;
};

} // namespace zorvan
