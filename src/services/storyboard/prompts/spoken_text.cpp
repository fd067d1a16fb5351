/*
 * Finds the words to be spoken in a shot's audio text, tells voice-over from dialogue and
 * estimates the speaking time. The functions share only constant patterns and can be called in any
 * order. The kind falls back to dialogue, so it says nothing about whether there is speech; the
 * payload does.
 */
#include "services/storyboard/prompts/spoken_text.h"

#include "core/text.h"
#include "services/storyboard/prompts/video_prompt.h"
#include "services/storyboard/records/readers.h"

#include <vector>

namespace zorvan::storyboard {

std::string SpokenText::_h3_segment_spoken_payload(const Json& audio) {
    static const text::Regex speech_words("旁白|画外音|内心独白|对白|台词|dialogue|voice-?over|\\bVO\\b",
                                          text::Regex::IGNORECASE);
    static const text::Regex quotation("[“\"]([^”\"]*)[”\"]");
    std::string s = text_of(audio);
    if (s.empty() || !speech_words.contains_in(s)) {
        return {};
    }
    std::vector<std::string> quoted;
    for (const auto& m : quotation.find_all(s)) {
        std::string inner = text::trim(m.str(1));
        if (!inner.empty()) {
            quoted.push_back(std::move(inner));
        }
    }
    // Quoted words win and the text around them is dropped: 旁白：“走吧”，“快” gives 走吧 快. Without
    // quotes, the label is stripped instead.
    if (!quoted.empty()) {
        return text::join(quoted, " ");
    }
    return VideoPrompt::_speech_payload(s);
}

std::string SpokenText::_h3_segment_speech_kind(const Json& audio) {
    static const text::Regex voice_over("旁白|画外音|内心独白|voice-?over|\\bVO\\b", text::Regex::IGNORECASE);
    return voice_over.contains_in(text_of(audio)) ? "voiceover" : "dialogue";
}

double SpokenText::_h3_spoken_seconds(const Json& value) {
    static const text::Regex latin_word("\\b[A-Za-z]+(?:'[A-Za-z]+)?\\b");
    std::string s = text_of(value);
    std::size_t cjk = 0;
    for (char32_t c : text::to_u32(s)) {
        if (text::is_cjk(c)) {
            ++cjk;
        }
    }
    // Eight ideographs and 13 Latin words give 2 + 5 = 7 seconds.
    double words = static_cast<double>(s.empty() ? 0 : latin_word.find_all(s).size());
    return static_cast<double>(cjk) / 4.0 + words / 2.6;
}

} // namespace zorvan::storyboard
