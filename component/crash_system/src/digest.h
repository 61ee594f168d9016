#pragma once
// Message digests over OpenSSL, and the small text helpers of the crash plug-in. A digest object
// is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace Vorlan {

class BaseDigest {
 public:
  virtual ~BaseDigest() = default;
  // DigestSize bytes; the first call after construction or Restart finalises the hash, later
  // calls return the same bytes whatever was fed in between.
  virtual const uint8_t* Digest() = 0;
  virtual void Restart() = 0;
  // Reads blocks of 1024 bytes until end of data or an error; nothing when not good at entry.
  virtual void Update(std::istream& in);
  virtual void Update(const std::string& text);
  virtual void Update(const char* data, size_t length);
  virtual std::string HexDigest(bool upper);
  virtual size_t DigestSize() = 0;
  virtual void Update(const uint8_t* data, size_t length) = 0;
};

class Md5DigestImpl;

class Md5Digest : public BaseDigest {
 public:
  explicit Md5Digest(const std::string& text);
  ~Md5Digest() override;

  using BaseDigest::Update;
  const uint8_t* Digest() override;
  void Restart() override;
  size_t DigestSize() override;
  void Update(const uint8_t* data, size_t length) override;

 private:
  std::unique_ptr<Md5DigestImpl> impl_;
};

// Two characters per byte, high half first.
std::string HexEncode(const uint8_t* bytes, size_t length, bool upper);
// Every match of `from` (not empty), searched left to right without overlaps, replaced by `to`.
std::string ReplaceAll(const std::string& src, const std::string& from, const std::string& to);
// Each byte through toupper under the current locale.
void ToUpper(std::string& text);

}  // namespace Vorlan
