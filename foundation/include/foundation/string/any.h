#pragma once
// Holder of one value of any copyable type. Values of at most two pointer-sized words that need
// no stricter alignment than a pointer (bool, int, pointers, shared_ptr, ...) live inside the
// holder without a heap allocation. `any_cast` gives the value only for exactly the held type,
// compared by std::type_info, so it works across shared objects. A plain value: one thread at a
// time uses an `any`.
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Vorlan {

class bad_any_cast : public std::bad_cast {
 public:
  const char* what() const noexcept override { return "bad any cast"; }
};

class any {
 public:
  any() noexcept {}

  // Arrays are held as pointers to their first element, as they decay.
  template <typename T, typename Held = std::decay_t<const T>,
            typename = std::enable_if_t<!std::is_same<Held, any>::value>>
  any(const T& value) : ops_(&Operations::For<Held>()) {  // NOLINT: implicit by design
    Handler<Held>::Create(storage_, value);
  }

  any(const any& other) : ops_(other.ops_) {
    if (ops_) ops_->copy(other.storage_, storage_);
  }

  any(any&& other) noexcept : ops_(other.ops_) {
    if (ops_) ops_->move(other.storage_, storage_);
    other.ops_ = nullptr;
  }

  any& operator=(const any& other) {
    if (this != &other) {
      any copy(other);
      Clear();
      TakeFrom(copy);
    }
    return *this;
  }

  any& operator=(any&& other) noexcept {
    if (this != &other) {
      Clear();
      TakeFrom(other);
    }
    return *this;
  }

  ~any() { Clear(); }

  void swap(any& other) noexcept {
    if (ops_ == other.ops_) {
      if (ops_) ops_->swap(storage_, other.storage_);
      return;
    }
    any temporary(std::move(other));
    other.TakeFrom(*this);
    TakeFrom(temporary);
  }

  // typeid(void) when empty.
  const std::type_info& type() const noexcept { return ops_ ? ops_->type() : typeid(void); }

 private:
  template <typename T>
  friend const T* any_cast(const any* operand) noexcept;

  struct Storage {
    alignas(void*) unsigned char bytes[2 * sizeof(void*)];
  };

  template <typename T>
  static constexpr bool kInline = sizeof(T) <= sizeof(Storage) &&
                                  alignof(T) <= alignof(void*) &&
                                  std::is_nothrow_move_constructible<T>::value;

  template <typename T, bool Inline = kInline<T>>
  struct Handler;

  // One table per held type.
  struct Operations {
    const std::type_info& (*type)();
    void (*destroy)(Storage&);
    void (*copy)(const Storage& from, Storage& to);
    void (*move)(Storage& from, Storage& to);
    void (*swap)(Storage& a, Storage& b);

    template <typename T>
    static const Operations& For() {
      static const Operations table = {
          &Handler<T>::Type, &Handler<T>::Destroy, &Handler<T>::Copy,
          &Handler<T>::Move, &Handler<T>::Swap,
      };
      return table;
    }
  };

  void Clear() noexcept {
    if (ops_) ops_->destroy(storage_);
    ops_ = nullptr;
  }

  // *this is empty; `other` ends empty.
  void TakeFrom(any& other) noexcept {
    ops_ = other.ops_;
    if (ops_) ops_->move(other.storage_, storage_);
    other.ops_ = nullptr;
  }

  Storage storage_;
  const Operations* ops_ = nullptr;
};

template <typename T>
struct any::Handler<T, true> {
  static T* Get(Storage& s) { return std::launder(reinterpret_cast<T*>(s.bytes)); }
  static const T* Get(const Storage& s) {
    return std::launder(reinterpret_cast<const T*>(s.bytes));
  }
  static void Create(Storage& s, const T& value) { ::new (s.bytes) T(value); }
  static const std::type_info& Type() { return typeid(T); }
  static void Destroy(Storage& s) { Get(s)->~T(); }
  static void Copy(const Storage& from, Storage& to) { ::new (to.bytes) T(*Get(from)); }
  static void Move(Storage& from, Storage& to) {
    ::new (to.bytes) T(std::move(*Get(from)));
    Destroy(from);
  }
  // Through move construction only, so types without assignment (lambdas) can be held too.
  static void Swap(Storage& a, Storage& b) {
    T temporary(std::move(*Get(a)));
    Destroy(a);
    Move(b, a);
    ::new (b.bytes) T(std::move(temporary));
  }
};

template <typename T>
struct any::Handler<T, false> {
  static T*& Pointer(Storage& s) { return *std::launder(reinterpret_cast<T**>(s.bytes)); }
  static T* const& Pointer(const Storage& s) {
    return *std::launder(reinterpret_cast<T* const*>(s.bytes));
  }
  static const T* Get(const Storage& s) { return Pointer(s); }
  static void Create(Storage& s, const T& value) { ::new (s.bytes) T*(new T(value)); }
  static const std::type_info& Type() { return typeid(T); }
  static void Destroy(Storage& s) { delete Pointer(s); }
  static void Copy(const Storage& from, Storage& to) { ::new (to.bytes) T*(new T(*Pointer(from))); }
  static void Move(Storage& from, Storage& to) {
    ::new (to.bytes) T*(Pointer(from));
    Pointer(from) = nullptr;
  }
  static void Swap(Storage& a, Storage& b) { std::swap(Pointer(a), Pointer(b)); }
};

inline void swap(any& a, any& b) noexcept { a.swap(b); }

// Null when `operand` is null or holds another type than exactly T.
template <typename T>
const T* any_cast(const any* operand) noexcept {
  using Held = std::remove_cv_t<T>;
  if (!operand || operand->type() != typeid(Held)) return nullptr;
  return any::Handler<Held>::Get(operand->storage_);
}

template <typename T>
T* any_cast(any* operand) noexcept {
  return const_cast<T*>(any_cast<T>(static_cast<const any*>(operand)));
}

// A copy of the held value; throws bad_any_cast unless the held type is exactly T.
template <typename T>
T any_cast(const any& operand) {
  using Held = std::remove_cv_t<std::remove_reference_t<T>>;
  const Held* value = any_cast<Held>(&operand);
  if (!value) throw bad_any_cast();
  return *value;
}

}  // namespace Vorlan
