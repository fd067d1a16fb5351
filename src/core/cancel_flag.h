#pragma once

#include <atomic>
#include <memory>

namespace zorvan {

// A stop request shared between a worker, its pool and the network threads it starts. Shared ownership
// lets an abandoned network thread keep reading the flag after its caller has gone.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// True when the flag exists and is set.
inline bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

} // namespace zorvan
