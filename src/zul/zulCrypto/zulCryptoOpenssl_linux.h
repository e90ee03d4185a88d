// The two OpenSSL paths of Aes256Ctr on Linux, named so that tests can check
// each against the known answers.
#pragma once

#include "zul/zulCrypto/zulCrypto.h"

namespace zulCrypto::openssl {

// Through the EVP interface.
void Aes256CtrEvp(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
                  std::span<uint8_t> out);

// Straight into the provider's implementation of AES-256-CTR (the code EVP
// itself runs), skipping EVP's per-call parameter lookups. Only when
// DirectAvailable().
bool DirectAvailable();
void Aes256CtrDirect(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
                     std::span<uint8_t> out);

}  // namespace zulCrypto::openssl
