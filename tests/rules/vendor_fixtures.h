/*
 * Builds DataProtector objects whose key lives in memory, for use in tests. The three callbacks
 * share one slot, so read returns what write last stored, and their copies of the pointer keep it
 * alive.
 */
#pragma once

#include "platform/data_protection.h"

#include <memory>
#include <optional>
#include <string>

namespace zorvan::test {

// A sealing-key store held in memory, standing for one user's vault entry.
inline data_protection::KeyStore memory_key_store(std::shared_ptr<std::optional<std::string>> slot =
                                                      std::make_shared<std::optional<std::string>>()) {
    data_protection::KeyStore store;
    store.available = [] { return true; };
    store.read = [slot] { return *slot; };
    store.write = [slot](const std::string& value) { *slot = value; };
    return store;
}

// Pass one slot to two calls to get two protectors over one stored key; the default argument makes
// a fresh slot per call.
inline std::shared_ptr<const data_protection::DataProtector>
memory_protector(std::shared_ptr<std::optional<std::string>> slot = std::make_shared<std::optional<std::string>>(),
                 const std::string& entropy = "Pelmora signed rule cache v1.0") {
    return std::make_shared<const data_protection::DataProtector>(entropy, "Zorv signed rule cache",
                                                                  memory_key_store(std::move(slot)));
}

} // namespace zorvan::test
