#pragma once

// The text of a model's reply as the different APIs give it: content as a string or a list of parts,
// reasoning beside the answer, and Responses-style events.

#include "core/json.h"

#include <string>

namespace zorvan::reply_text {

// A string, or the joined text/content/value of a list of parts; empty for anything else.
std::string content_to_text(const Json& value);
// The reasoning text of a stream delta, under any of the names the APIs give it.
std::string stream_reasoning_text(const Json& delta);
// The answer text of a Responses-style event or reply.
std::string responses_output_text(const Json& event);

} // namespace zorvan::reply_text
