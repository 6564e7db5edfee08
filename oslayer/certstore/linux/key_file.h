// oslayer/certstore/linux/key_file.h
//
// The key pair of a container, for signing and comparing inside oslayer/certstore/linux.
#pragma once

#include <string>

#include "oslayer/certstore/certstore.h"
#include "oslayer/certstore/linux/openssl_handles.h"

namespace oslayer::certstore::detail {

// kBadKeyset when the container is gone, kNoKey when it is empty, kBadData when damaged.
Status loadKeyPair(const std::string& container, EvpPkeyPtr& key);

}  // namespace oslayer::certstore::detail
