#pragma once

#include <cstddef>

namespace zorvan::updater {

// The update public key (PEM text) built into the program; generated from the PEM file chosen at build time.
extern const char EMBEDDED_UPDATE_PUBLIC_KEY[];
extern const std::size_t EMBEDDED_UPDATE_PUBLIC_KEY_SIZE;

} // namespace zorvan::updater
