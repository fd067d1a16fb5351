/*
 * Pulls plain text out of model replies whose shape differs between APIs. content_to_text flattens
 * one content value, and the other two functions apply it to the fields they find, so a value of
 * an unexpected type adds nothing instead of failing. Nothing is kept between calls.
 */
#include "services/ai/reply_text.h"

#include "core/json_text.h"
#include "core/py_values.h"

namespace zorvan::reply_text {

using json_text::member;
using py::truthy;

std::string content_to_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_array()) {
        std::string out;
        for (const auto& item : value) {
            if (item.is_string()) {
                out += item.get_ref<const std::string&>();
            } else if (item.is_object()) {
                // The first key with a non-empty value settles the item, so {"text": "",
                // "content": "hi"} gives "hi", and a filled text keeps content from being added as
                // well.
                for (const char* k : {"text", "content", "value"}) {
                    const Json& v = member(item, k);
                    if (truthy(v)) {
                        if (v.is_string()) {
                            out += v.get_ref<const std::string&>();
                        }
                        break;
                    }
                }
            }
        }
        return out;
    }
    return "";
}

std::string stream_reasoning_text(const Json& delta) {
    std::string out;
    // Pieces found under several names are joined in this order. An object is read through its
    // content, or through its text when content is empty.
    for (const char* k : {"reasoning_content", "reasoning", "thinking", "thought"}) {
        const Json& v = member(delta, k);
        std::string piece;
        if (v.is_object()) {
            const Json& inner = truthy(member(v, "content")) ? member(v, "content") : member(v, "text");
            piece = content_to_text(inner);
        } else {
            piece = content_to_text(v);
        }
        out += piece;
    }
    return out;
}

// Tries the most direct field first and returns at the first text found: output_text on the event,
// then on its response, then the joined text parts of the response's message items.
std::string responses_output_text(const Json& event) {
    std::string t = content_to_text(member(event, "output_text"));
    if (!t.empty()) {
        return t;
    }
    const Json& response = member(event, "response");
    if (!response.is_object()) {
        return "";
    }
    t = content_to_text(member(response, "output_text"));
    if (!t.empty()) {
        return t;
    }
    std::string out;
    const Json& output = member(response, "output");
    if (output.is_array()) {
        for (const auto& item : output) {
            if (!item.is_object() || member(item, "type") != "message") {
                continue;
            }
            const Json& content = member(item, "content");
            if (!content.is_array()) {
                continue;
            }
            for (const auto& part : content) {
                const Json& type = member(part, "type");
                if (type == "text" || type == "output_text") {
                    const Json& v =
                        truthy(member(part, "text")) ? member(part, "text") : member(part, "content");
                    out += content_to_text(v);
                }
            }
        }
    }
    return out;
}

} // namespace zorvan::reply_text
