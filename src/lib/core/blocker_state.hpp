#pragma once
// The shared state behind the program's one lock.
//
// The lock is taken lock-or-fail: when a holder leaves its guard while unwinding from
// an exception (a fatal error), the lock is marked failed and every later taker gets a
// fatal error instead of a record that may be half-changed.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app_state.hpp"
#include "core/fatal.hpp"

namespace kalvo {

template <typename T>
class FailingMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->failed_.store(true);
            owner_->mutex_.unlock();
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class FailingMutex;
        explicit Guard(FailingMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
        FailingMutex* owner_;
        int exceptions_;
    };

    explicit FailingMutex(T value) : value_(std::move(value)) {}
    FailingMutex(const FailingMutex&) = delete;
    FailingMutex& operator=(const FailingMutex&) = delete;

    // Waits for the lock. Fatal when an earlier holder failed while holding it.
    Guard lock(SourceLocation where = SourceLocation::current()) {
        mutex_.lock();
        return taken(where);
    }

    // As lock(), waiting at most `wait`: nothing when the lock is still held by then.
    std::optional<Guard> try_lock_for(std::chrono::milliseconds wait, SourceLocation where = SourceLocation::current()) {
        if (!mutex_.try_lock_for(wait)) return std::nullopt;
        return taken(where);
    }

    bool failed() const noexcept { return failed_.load(); }

private:
    Guard taken(SourceLocation where) {
        if (failed_.load()) {
            mutex_.unlock();
            fatal("the state lock was left failed by an earlier holder", where);
        }
        return Guard(*this);
    }

    std::timed_mutex mutex_;
    std::atomic<bool> failed_{false};
    T value_;
};

struct BlockerState {
    explicit BlockerState(AppState state) : app_state(std::move(state)) {}
    FailingMutex<AppState> app_state;
};

} // namespace kalvo
