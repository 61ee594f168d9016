#pragma once
// The key/value interface of the configuration family. Keys are dotted paths ("a.b.c"); every
// key holds a list of texts, and scalar reads use its first element. Typed access, parsing,
// defaults and ${key} expansion are built here on seven primitive operations that each kind
// supplies. The base holds no state and no lock: thread safety is the kind's (a typed read is
// several primitive calls and is not atomic as a whole).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vorlan {

// Receives the key that changed; runs on the changing thread with no configuration lock held.
using ChangeListener = std::function<void(const std::string&)>;

class Configuration {
 public:
  virtual ~Configuration();

  // True also for a key that exists with an empty list.
  virtual bool Has(const std::string& key) const;

  // Without a default: NotFoundException (message: the key) for a key that is absent or whose
  // list is empty; SyntaxException for a text that does not parse.
  virtual int GetInt(const std::string& key) const;
  virtual int GetInt(const std::string& key, int defaultValue) const;
  virtual unsigned GetUInt(const std::string& key) const;
  virtual unsigned GetUInt(const std::string& key, unsigned defaultValue) const;
  virtual int64_t GetInt64(const std::string& key) const;
  virtual int64_t GetInt64(const std::string& key, int64_t defaultValue) const;
  virtual uint64_t GetUInt64(const std::string& key) const;
  virtual uint64_t GetUInt64(const std::string& key, uint64_t defaultValue) const;
  virtual double GetDouble(const std::string& key) const;
  virtual double GetDouble(const std::string& key, double defaultValue) const;
  virtual bool GetBool(const std::string& key) const;
  virtual bool GetBool(const std::string& key, bool defaultValue) const;
  virtual std::string GetString(const std::string& key) const;
  virtual std::string GetString(const std::string& key, const std::string& defaultValue) const;
  // The first element as stored, references not expanded.
  virtual std::string GetRawString(const std::string& key) const;
  virtual std::string GetRawString(const std::string& key, const std::string& defaultValue) const;

  // A missing key gives an empty list; the first element that fails ends the call.
  virtual std::vector<int> GetIntArray(const std::string& key) const;
  virtual std::vector<unsigned> GetUIntArray(const std::string& key) const;
  virtual std::vector<int64_t> GetInt64Array(const std::string& key) const;
  virtual std::vector<uint64_t> GetUInt64Array(const std::string& key) const;
  virtual std::vector<double> GetDoubleArray(const std::string& key) const;
  virtual std::vector<bool> GetBoolArray(const std::string& key) const;
  virtual std::vector<std::string> GetStringArray(const std::string& key) const;

  virtual void SetInt(const std::string& key, int value);
  virtual void SetUInt(const std::string& key, unsigned value);
  virtual void SetInt64(const std::string& key, int64_t value);
  virtual void SetUInt64(const std::string& key, uint64_t value);
  virtual void SetDouble(const std::string& key, double value);
  virtual void SetBool(const std::string& key, bool value);  // "yes" / "no"
  virtual void SetString(const std::string& key, const std::string& value);
  virtual void SetIntArray(const std::string& key, const std::vector<int>& values);
  virtual void SetUIntArray(const std::string& key, const std::vector<unsigned>& values);
  virtual void SetInt64Array(const std::string& key, const std::vector<int64_t>& values);
  virtual void SetUInt64Array(const std::string& key, const std::vector<uint64_t>& values);
  virtual void SetDoubleArray(const std::string& key, const std::vector<double>& values);
  virtual void SetBoolArray(const std::string& key, const std::vector<bool>& values);  // "1"/"0"
  virtual void SetStringArray(const std::string& key, const std::vector<std::string>& values);
  virtual void AddInt(const std::string& key, int value);
  virtual void AddUInt(const std::string& key, unsigned value);
  virtual void AddInt64(const std::string& key, int64_t value);
  virtual void AddUInt64(const std::string& key, uint64_t value);
  virtual void AddDouble(const std::string& key, double value);
  virtual void AddBool(const std::string& key, bool value);  // "1" / "0"
  virtual void AddString(const std::string& key, const std::string& value);

  // The distinct names of the key's direct children (of the root for the second form).
  virtual void Keys(const std::string& key, std::vector<std::string>& out) const;
  virtual void Keys(std::vector<std::string>& out) const;
  virtual void Remove(const std::string& key);
  // Expands ${key} references with this configuration as the source of values.
  virtual std::string Expand(const std::string& text) const;

  // Primitive storage operations.
  // First element of the key's list; false when absent or empty.
  virtual bool GetRaw(const std::string& key, std::string& value) const = 0;
  virtual void SetRaw(const std::string& key, const std::string& value) = 0;
  // The whole list; true also for an empty list.
  virtual bool GetRawArray(const std::string& key, std::vector<std::string>& values) const = 0;
  virtual void SetRawArray(const std::string& key, const std::vector<std::string>& values) = 0;
  virtual void AddRaw(const std::string& key, const std::string& value) = 0;
  // Appends the distinct next segments of the keys below the key.
  virtual void Enumerate(const std::string& key, std::vector<std::string>& names) const = 0;
  virtual void RemoveRaw(const std::string& key) = 0;

  // Change listeners: the base raises NotImplementedException. A listener under a key hears
  // changes of exactly that key; one under the empty key hears every change.
  virtual int AddChangeListener(const std::string& key, ChangeListener listener);
  virtual void RemoveChangeListener(int id);
  virtual void RemoveAllChangeListeners();
  virtual void RemoveChangeListeners(const std::string& key);

 private:
  std::string ExpandRecursive(const std::string& text, int depth) const;
  static int ParseInt(const std::string& text);
  static unsigned ParseUInt(const std::string& text);
  static int64_t ParseInt64(const std::string& text);
  static uint64_t ParseUInt64(const std::string& text);
  static double ParseDouble(const std::string& text);
  static bool ParseBool(const std::string& text);

  template <typename T, typename Parse>
  std::vector<T> GetArray(const std::string& key, Parse parse) const;
};

}  // namespace Vorlan
