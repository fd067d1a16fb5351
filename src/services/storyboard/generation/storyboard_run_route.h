#pragma once

#include "core/json.h"
#include "services/ai/ai_provider_config.h"
#include "services/storyboard/generation/storyboard_generate_options.h"

#include <functional>
#include <optional>
#include <string>

namespace zorvan {

// The route of a step-7 generation run as the page fixes it at the start: the provider and its model.
// The key is not part of it: the run reads it where its requests are made.
struct StoryboardRunRoute {
    std::string provider;
    std::string model;
};

namespace storyboard_run {

// Why a run cannot start (or go on) on the fixed route.
inline constexpr const char* MISSING_KEY =
    "当前固定线路尚未配置API密钥。请点击窗口顶部的“AI线路设置”后再生成分镜；线路失败时不会自动切换。";

// The route of `provider` (the user's fixed route) for a storyboard run; nothing when it has no key or no
// model. The key it read is wiped at once.
std::optional<StoryboardRunRoute> route(ApiKeySource& credentials, const std::string& provider);

// Hands `options` to `run` with the key of their provider, read now, and wipes the key afterwards (also
// when `run` throws). Options that carry a key already or name no provider go as they are (the run's own
// checks answer). ValueError MISSING_KEY when the provider has no key any more.
Json with_key(ApiKeySource& credentials, StoryboardGenerateOptions options,
              const std::function<Json(const StoryboardGenerateOptions&)>& run);

} // namespace storyboard_run

} // namespace zorvan
