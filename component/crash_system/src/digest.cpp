/*
 * Computes MD5 digests incrementally and renders them as hex, next to a few text helpers. The
 * text, char and stream overloads of Update all end in the byte overload, which Md5Digest forwards
 * to its implementation object. Taking a digest closes the hash, and Restart opens it again. An
 * OpenSSL failure shows as a digest of sixteen zero bytes.
 */
#include "digest.h"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>

namespace Vorlan {

// MD5 through OpenSSL's EVP interface: the process has that library already (the HTTP client's).
class Md5DigestImpl {
 public:
  Md5DigestImpl() : context_(EVP_MD_CTX_new()) { Restart(); }
  ~Md5DigestImpl() { EVP_MD_CTX_free(context_); }
  // The object owns its context; a copy would free it twice.
  Md5DigestImpl(const Md5DigestImpl&) = delete;
  Md5DigestImpl& operator=(const Md5DigestImpl&) = delete;

  const uint8_t* Digest() {
    if (!finalized_) {
      unsigned int length = 0;
      if (!usable_ || !EVP_DigestFinal_ex(context_, digest_, &length) || length != kSize)
        std::fill(std::begin(digest_), std::end(digest_), 0);
      finalized_ = true;
    }
    return digest_;
  }
  void Restart() {
    finalized_ = false;
    std::fill(std::begin(digest_), std::end(digest_), 0);
    usable_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr);
  }
  size_t DigestSize() { return kSize; }
  // Bytes fed after the digest was taken count for nothing until Restart.
  void Update(const uint8_t* data, size_t length) {
    // One failed update makes the digest zero until Restart, since a hash over part of the data
    // would look valid.
    if (usable_ && !finalized_) usable_ = EVP_DigestUpdate(context_, data, length) == 1;
  }

 private:
  static constexpr size_t kSize = 16;
  EVP_MD_CTX* context_;
  bool usable_ = false;
  bool finalized_ = false;
  uint8_t digest_[kSize] = {};
};

void BaseDigest::Update(std::istream& in) {
  if (!in.good()) return;
  char block[1024];
  while (in) {
    in.read(block, sizeof(block));
    const std::streamsize got = in.gcount();
    // A short last read still delivers its bytes: 1500 bytes arrive as 1024 and then 476.
    if (got > 0) Update(reinterpret_cast<const uint8_t*>(block), static_cast<size_t>(got));
  }
}

void BaseDigest::Update(const std::string& text) {
  Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void BaseDigest::Update(const char* data, size_t length) {
  Update(reinterpret_cast<const uint8_t*>(data), length);
}

std::string BaseDigest::HexDigest(bool upper) { return HexEncode(Digest(), DigestSize(), upper); }

Md5Digest::Md5Digest(const std::string& text) : impl_(std::make_unique<Md5DigestImpl>()) {
  // Reaches Md5Digest's own byte overload even from the constructor, and needs impl_ to be built
  // already.
  BaseDigest::Update(text);
}
// Defined here because unique_ptr needs the complete Md5DigestImpl to delete it.
Md5Digest::~Md5Digest() = default;
const uint8_t* Md5Digest::Digest() { return impl_->Digest(); }
void Md5Digest::Restart() { impl_->Restart(); }
size_t Md5Digest::DigestSize() { return impl_->DigestSize(); }
void Md5Digest::Update(const uint8_t* data, size_t length) { impl_->Update(data, length); }

std::string HexEncode(const uint8_t* bytes, size_t length, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

std::string ReplaceAll(const std::string& src, const std::string& from, const std::string& to) {
  std::string result;
  size_t start = 0;
  // An empty `from` would match at the same place forever. Text between matches is copied as it
  // is, so 1.2.3 with "." to "_" gives 1_2_3.
  for (size_t at; (at = src.find(from, start)) != std::string::npos; start = at + from.size()) {
    result.append(src, start, at - start);
    result += to;
  }
  result.append(src, start, std::string::npos);
  return result;
}

void ToUpper(std::string& text) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace Vorlan
