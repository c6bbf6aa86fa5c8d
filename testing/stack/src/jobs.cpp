/*
 * Deterministic test data: sha256_hex gives lowercase hex digests, wallet_for derives a 0x address
 * from an e-mail address, and make_job builds job n from a fixed prompt list, with every fifth job
 * carrying a digest that does not match its input.
 */
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "testing/stack.hpp"

namespace testing_stack {

namespace {

constexpr std::array<std::string_view, 8> kPrompts = {
    "Say hello in one word.",
    "Name a prime number between 10 and 20.",
    "What colour is the sky on a clear day?",
    "Write a haiku about a lighthouse.",
    "Translate \"good morning\" into French.",
    "List three fruits, separated by commas.",
    "Summarise in one sentence: the tide rises and falls twice a day.",
    "Give a synonym for \"quick\".",
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string wallet_for(std::string_view email) {
  std::string lower(email);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "0x" + sha256_hex(lower).substr(0, 40);
}

Job make_job(std::uint64_t n) {
  Job job;
  job.task_id = n;
  job.model = n % 2 == 1 ? "echo" : "llama3.2:1b";
  // n=1 gives model echo and input "[job 1] Name a prime number between 10 and 20."; prompts
  // repeat every eight jobs.
  job.input = "[job " + std::to_string(n) + "] " + std::string(kPrompts[n % kPrompts.size()]);
  job.input_hash = sha256_hex(job.input);
  // Jobs 5 and 15 get the upper-case digest, jobs 10 and 20 the digest of the input plus a space.
  if (n % 5 == 0) {
    job.hash_correct = false;
    if (n % 10 == 5) {
      // The right digest in upper case: a client must compare exactly.
      std::transform(job.input_hash.begin(), job.input_hash.end(), job.input_hash.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    } else {
      // The digest of a slightly different input, as if the input had been altered in transit.
      job.input_hash = sha256_hex(job.input + " ");
    }
  }
  return job;
}

}  // namespace testing_stack
