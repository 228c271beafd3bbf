#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

// A value behind a mutex that remembers when a holder ended abnormally (unwound by an
// exception while holding it). Such a mutex is "broken": later holders can still take
// it but are told, so that callers give their fixed "unavailable" texts instead of
// working on a value that may be half-changed.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->broken_ = true;
      }
    }

    bool broken() const { return owner_->broken_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Releases the mutex early.
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the mutex.
  Lock lock() { return Lock(*this, std::unique_lock<std::mutex>(mutex_)); }

  // Takes the mutex only when it is free.
  std::optional<Lock> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Lock(*this, std::move(l));
  }

  // Marks the mutex broken, as a holder that unwound would.
  void break_for_test() {
    std::lock_guard<std::mutex> l(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;
};

}  // namespace kestrune
