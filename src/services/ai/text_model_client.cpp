/*
 * Adapts ScriptGenerationClient to the TextModelClient interface. Each call and each reading is
 * forwarded through one pointer, whether the adapter owns the client or borrows it, so the
 * forwarding code need not know which.
 */
#include "services/ai/text_model_client.h"

#include "core/errors.h"

#include <utility>

namespace zorvan {

Json TextModelClient::generate_with_images(const std::string&, const std::string&,
                                           const std::vector<std::filesystem::path>&) {
    // Callers ask accepts_reference_images() first; reaching this is a caller's mistake.
    throw RuntimeError("当前智能引擎客户端不支持参考图。");
}

ScriptGenerationTextClient::ScriptGenerationTextClient(std::unique_ptr<ScriptGenerationClient> owned)
    : owned_(std::move(owned)), client_(owned_.get()) {
    // client_ was taken from owned_ after the move, which works because owned_ is declared first.
    // Refusing null here lets the other methods use the pointer without a test.
    if (!client_) {
        throw RuntimeError("缺少智能引擎客户端。");
    }
}

// owned_ stays empty, so destroying the adapter leaves the borrowed client alone.
ScriptGenerationTextClient::ScriptGenerationTextClient(ScriptGenerationClient& borrowed)
    : client_(&borrowed) {}

Json ScriptGenerationTextClient::generate(const std::string& system_prompt, const std::string& user_prompt) {
    return client_->generate(system_prompt, user_prompt);
}

Json ScriptGenerationTextClient::generate_with_images(
    const std::string& system_prompt, const std::string& user_prompt,
    const std::vector<std::filesystem::path>& reference_images) {
    return client_->generate(system_prompt, user_prompt, reference_images);
}

std::optional<std::vector<ClientRequestMetrics>> ScriptGenerationTextClient::request_metrics() const {
    return client_->request_metrics();
}

std::optional<std::string> ScriptGenerationTextClient::provider() const {
    return client_->provider;
}
std::optional<std::string> ScriptGenerationTextClient::model() const {
    return client_->model;
}
std::optional<std::string> ScriptGenerationTextClient::last_provider() const {
    return client_->last_provider();
}
std::optional<std::string> ScriptGenerationTextClient::last_model() const {
    return client_->last_model();
}

} // namespace zorvan
