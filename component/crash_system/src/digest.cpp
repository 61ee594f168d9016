#include "digest.h"

#include <cctype>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/cryptlib.h>
#include <cryptopp/md5.h>

namespace Vorlan {

class BaseDigestImpl {
 public:
  explicit BaseDigestImpl(std::shared_ptr<CryptoPP::HashTransformation> hash)
      : hash_(std::move(hash)), digest_(hash_->DigestSize(), 0) {}
  virtual ~BaseDigestImpl() = default;

  virtual const uint8_t* Digest() {
    if (!finalized_) {
      hash_->Final(digest_.data());
      finalized_ = true;
    }
    return digest_.data();
  }
  virtual void Restart() {
    finalized_ = false;
    std::fill(digest_.begin(), digest_.end(), 0);
    hash_->Restart();
  }
  virtual size_t DigestSize() { return digest_.size(); }
  virtual void Update(const uint8_t* data, size_t length) { hash_->Update(data, length); }

 private:
  std::shared_ptr<CryptoPP::HashTransformation> hash_;
  std::vector<uint8_t> digest_;
  bool finalized_ = false;
};

class Md5DigestImpl : public BaseDigestImpl {
 public:
  Md5DigestImpl() : BaseDigestImpl(std::make_shared<CryptoPP::Weak1::MD5>()) {}
};

void BaseDigest::Update(std::istream& in) {
  if (!in.good()) return;
  char block[1024];
  while (in) {
    in.read(block, sizeof(block));
    const std::streamsize got = in.gcount();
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
  BaseDigest::Update(text);
}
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
  for (size_t at; (at = src.find(from, start)) != std::string::npos; start = at + from.size()) {
    result.append(src, start, at - start);
    result += to;
  }
  result.append(src, start, std::string::npos);
  return result;
}

void ToUpper(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace Vorlan
