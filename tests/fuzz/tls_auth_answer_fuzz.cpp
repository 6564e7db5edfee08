// The collector's answer in the authentication exchange of the authenticated TLS destination: a
// line enciphered under the destination key that must carry a value, a uuid and their digest, the
// value being the collector's public number. The first byte chooses how deep the input goes: as
// the line itself, as the deciphered text (enciphered here), or as value and uuid (digest and
// cipher added here), so the checks after deciphering are reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vexlo/delivery/diffie_hellman.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"

namespace {

const std::string kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

template <typename T>
void agree(const std::string& value) {
  const auto peer = Vexlo::DiffieHellman<T>::fromText(value);
  if (!peer) {
    return;
  }
  // A fixed exponent keeps the run repeatable; the arithmetic is the agent's.
  const T secret =
      Vexlo::DiffieHellman<T>::modularPower(*peer, T(65537), Vexlo::DiffieHellman<T>::modulus());
  (void)Vexlo::DiffieHellman<T>::toText(secret);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  if (size == 0) {
    return 0;
  }
  const std::string rest(vexlo_fuzz::asText(data + 1, size - 1));
  std::string answer;
  switch (data[0] % 3) {
    case 0:
      answer = rest;
      break;
    case 1:
      answer = Vexlo::aes256Encrypt(rest, kKey, "") + "\n";
      break;
    default: {
      const auto [value, uuid] = vexlo_fuzz::splitAtNul(rest);
      const std::string plain = std::string(value) + "\n" + std::string(uuid) + "\n" +
                                Vexlo::sha256Hex(std::string(value) + std::string(uuid));
      answer = Vexlo::aes256Encrypt(plain, kKey, "") + "\n";
      break;
    }
  }
  const Vexlo::DiffieHellmanMessage reply(answer, kKey, false);
  if (reply.ok) {
    if (data[0] & 0x80) {
      agree<Vexlo::DiffieHellmanUint1024>(reply.value);
    } else {
      agree<std::uint64_t>(reply.value);
    }
  }
  return 0;
}
