#pragma once

// A reader of ScriptGenerationClient sends one request on a short-lived network thread that parses the
// event stream and puts events into a queue; the calling thread waits on the queue in poll slices,
// watches the cancel flag and the silence limits, and gives the notices. The network thread never
// touches the client: it may outlive it when the caller leaves.

#include "core/cancel_flag.h"
#include "core/http.h"
#include "core/json.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace zorvan::script_generation_detail {

// What the network thread hands the calling thread.
struct StreamEvent {
    enum Kind { chunk, reasoning, done, error } kind;
    long long count = 0;
    Json reply;
    std::exception_ptr failure;
};

struct StreamChannel {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<StreamEvent> events;
    CancelFlag abandoned = make_cancel_flag();

    // Counts of the same kind that the caller has not taken yet are merged, and only the first count of
    // each kind, the end and an error wake the caller: later counts wait for its next poll slice, so
    // that a fast stream does not cost a thread switch per event.
    void push(StreamEvent e) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (e.kind == StreamEvent::chunk || e.kind == StreamEvent::reasoning) {
                bool& first = e.kind == StreamEvent::chunk ? first_chunk : first_reasoning;
                wake = first;
                first = false;
                if (!events.empty() && events.back().kind == e.kind) {
                    events.back().count += e.count;
                } else {
                    events.push_back(std::move(e));
                }
            } else {
                wake = true;
                events.push_back(std::move(e));
            }
        }
        if (wake) {
            cv.notify_one();
        }
    }
    bool first_chunk = true;
    bool first_reasoning = true;
};

// Starts the network thread `thread_name` that sends `req` and parses its event stream, of the chat (0),
// Ark (1) or messages (2) kind, into `channel` until the stream ends or the channel is abandoned; `route`
// names the provider in its failures.
void start_stream_read(const char* thread_name, std::shared_ptr<StreamChannel> channel, http::Request req,
                       int family_kind, std::string route);

// A reply or event parsed as JSON; NetworkInterrupt when it is not JSON.
Json parse_event_json(const std::string& payload);

// A transport failure as the exception the sending loop handles.
std::exception_ptr translate_http_error(const http::HttpError& e);

http::Request build_request(const std::string& url, const std::string& provider, const std::string& api_key,
                            const Json& payload, bool streaming, double socket_timeout, bool use_system_proxy,
                            const CancelFlag& cancel);

} // namespace zorvan::script_generation_detail
