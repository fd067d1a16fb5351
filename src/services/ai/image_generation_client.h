#pragma once

#include "core/http.h"

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/json.h"
#include "services/ai/ai_credential_service.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One picture from a description, with up to four reference images, through the relay's GPT Image API.
namespace zorvan {

class ImageGenerationError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A generation stopped by the user: a stop, not a failure.
class ImageGenerationCancelled : public ImageGenerationError {
public:
    using ImageGenerationError::ImageGenerationError;
};

class ImageGenerationClient {
public:
    static constexpr const char* MODEL = "gpt-image-2";
    static constexpr int MAX_REFERENCE_IMAGES = 4;
    static constexpr std::uintmax_t MAX_REFERENCE_UPLOAD_BYTES = 6291456;
    static constexpr int MAX_REFERENCE_LONG_SIDE = 2048;
    static constexpr std::uintmax_t MAX_REFERENCE_BYTES = 20971520;
    // Cap on a downloaded result image and on a reply body.
    static constexpr std::uint64_t MAX_RESULT_BYTES = 64ull * 1024 * 1024;
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 180.0;
    static constexpr double DOWNLOAD_TIMEOUT_SECONDS = 60.0;

    // The relay's API root: the "gpt_image" service host followed by "/v1".
    static std::string BASE_URL();

    struct Options {
        std::optional<std::string> base_url;
        std::optional<std::string> model;
        std::optional<bool> use_system_proxy;
        std::optional<double> timeout;
    };

    // Without `use_system_proxy` the proxy rule is asked once here (up to 0.35 s).
    explicit ImageGenerationClient(std::string api_key, Options options = {});

    // The image file's bytes. Raises ImageGenerationError or ImageGenerationCancelled.
    std::string generate(const std::string& prompt, const std::vector<std::filesystem::path>& reference_images = {},
                         const std::string& size = "1536x864");
    // From any thread; the running and every later `generate` raise ImageGenerationCancelled.
    void cancel();

    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }
    double timeout() const { return timeout_; }
    bool use_system_proxy() const { return use_system_proxy_; }

    // Upload copies of the references (the files themselves when they can go as they are), in order,
    // inside `temp_dir`.
    static std::vector<std::filesystem::path>
    _prepare_references(const std::vector<std::filesystem::path>& references, const std::filesystem::path& temp_dir);

private:
    Json send(const std::string& url, const std::string& content_type, std::string body);
    std::string decode_image(const Json& reply);
    std::string download(const std::string& url);
    void check_cancelled() const;
    // Runs the exchange on a polled thread; a failed exchange (not an error reply) raises failure_text.
    http::Response fetch_polled(http::Request request, const char* failure_text);

    std::string api_key_;
    std::string base_url_;
    std::string model_;
    double timeout_;
    bool use_system_proxy_;
    CancelFlag cancel_flag_;
};

// The one key of an image request and where it came from ("user" or "backend").
struct ImageApiRoute {
    std::string api_key;
    std::string source;
};

class ImageGenerationCredentialResolver {
public:
    static constexpr const char* BACKEND_ENVIRONMENT_NAME = "PELMORA_IMAGE_BACKEND_KEY";

    explicit ImageGenerationCredentialResolver(std::shared_ptr<AiCredentialService> credential_service = nullptr);

    std::optional<std::string> user_key() const;
    std::optional<std::string> backend_key() const;
    // The user's key first, else the installation's; never a mix, never a retry with the other.
    std::optional<ImageApiRoute> resolve() const;
    // A client on the key `resolve` finds, which stays inside the client; nothing when there is none.
    std::unique_ptr<ImageGenerationClient> client(ImageGenerationClient::Options options = {}) const;

    AiCredentialService& credential_service() const { return *credential_service_; }

private:
    std::shared_ptr<AiCredentialService> credential_service_;
};

} // namespace zorvan
