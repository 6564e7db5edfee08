// oslayer/certstore/linux/key_file.h
//
// The key pair of a container, for signing and comparing inside oslayer/certstore/linux.
#pragma once

#include <string>

#include "oslayer/certstore/certstore.h"
#include "oslayer/certstore/linux/openssl_handles.h"

namespace oslayer::certstore::detail {

// NTE_BAD_KEYSET when the container is gone, NTE_NO_KEY when it is empty, NTE_BAD_DATA when
// damaged.
Status loadKeyPair(const std::string& container, EvpPkeyPtr& key);

}  // namespace oslayer::certstore::detail
