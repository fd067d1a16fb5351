#pragma once

#include "core/json.h"
#include "services/ai/script_generation_client.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// What a caller of a text model needs of a client: one JSON answer per request, and the readable
// state that request logs copy. The full client (ScriptGenerationClient, through
// ScriptGenerationTextClient) provides all of it; a substitute handed in by a caller may provide only
// `generate`, so every reading below may be absent.
class TextModelClient {
public:
    virtual ~TextModelClient() = default;

    // Sends one system and one user prompt and returns the decoded JSON object.
    virtual Json generate(const std::string& system_prompt, const std::string& user_prompt) = 0;
    // The same with reference images; only asked of a client that accepts_reference_images().
    virtual Json generate_with_images(const std::string& system_prompt, const std::string& user_prompt,
                                      const std::vector<std::filesystem::path>& reference_images);
    virtual bool accepts_reference_images() const { return false; }

    // One record per attempt, in order; absent when the client keeps none.
    virtual std::optional<std::vector<ClientRequestMetrics>> request_metrics() const { return std::nullopt; }
    virtual std::optional<std::string> provider() const { return std::nullopt; }
    virtual std::optional<std::string> model() const { return std::nullopt; }
    // The provider and model that produced the last answer.
    virtual std::optional<std::string> last_provider() const { return std::nullopt; }
    virtual std::optional<std::string> last_model() const { return std::nullopt; }
};

// The full text client behind the seam, owned or borrowed; it is left exactly as it is.
class ScriptGenerationTextClient : public TextModelClient {
public:
    explicit ScriptGenerationTextClient(std::unique_ptr<ScriptGenerationClient> owned);
    // The borrowed client must outlive this adapter.
    explicit ScriptGenerationTextClient(ScriptGenerationClient& borrowed);

    Json generate(const std::string& system_prompt, const std::string& user_prompt) override;
    Json generate_with_images(const std::string& system_prompt, const std::string& user_prompt,
                              const std::vector<std::filesystem::path>& reference_images) override;
    bool accepts_reference_images() const override { return true; }

    std::optional<std::vector<ClientRequestMetrics>> request_metrics() const override;
    std::optional<std::string> provider() const override;
    std::optional<std::string> model() const override;
    std::optional<std::string> last_provider() const override;
    std::optional<std::string> last_model() const override;

    ScriptGenerationClient& client() const { return *client_; }

private:
    std::unique_ptr<ScriptGenerationClient> owned_;
    ScriptGenerationClient* client_;
};

} // namespace zorvan
