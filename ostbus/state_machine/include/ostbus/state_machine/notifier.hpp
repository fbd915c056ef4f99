#pragma once
// Publish/subscribe for the active objects of the CAN network system.
//
// A Notifier keeps its subscribers in an immutable array that is replaced as a whole on
// every change (copy on write). Publishing takes a reference to the current array under
// a read lock and calls every subscriber with no lock held, on the publishing thread, so
// subscribers may subscribe, unsubscribe and publish from inside their own callback.
//
// Because delivery walks a snapshot, a subscriber can still be called after its
// Subscription has been released on another thread (the publisher took the snapshot
// just before). Whatever a subscriber or callback refers to must therefore be owned by
// it (shared or weak ownership), never borrowed (no raw `this` of a shorter-lived object).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "ostbus/state_machine/event_kind.hpp"
#include "platform/mutex.hpp"

namespace ostbus {

// The receiving side of a notifier.
template <MachineEvent E>
class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual void notify(const E& event, std::uint32_t tag) = 0;
};

namespace detail {
// What a Subscription needs of its notifier, whatever the event type.
class NotifierBase {
public:
    virtual ~NotifierBase() = default;
    virtual bool remove(std::uint32_t id) = 0;
};
}  // namespace detail

// The receipt of one subscription. Releasing it (or calling unsubscribe) removes the
// entry; it refers to its notifier weakly and never keeps it alive.
class Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::NotifierBase> notifier, std::uint32_t id)
        : notifier_(std::move(notifier)), id_(id) {}
    Subscription(Subscription&& other) noexcept
        : notifier_(std::move(other.notifier_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            unsubscribe();
            notifier_ = std::move(other.notifier_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { unsubscribe(); }

    // Removes the entry. True when one was removed; false when the notifier is gone,
    // was cleared, or the entry was removed before. Harmless to call again.
    bool unsubscribe() {
        std::shared_ptr<detail::NotifierBase> notifier = notifier_.lock();
        notifier_.reset();
        if (!notifier) return false;
        return notifier->remove(id_);
        // When `notifier` was the last reference, the notifier is cleared and freed here.
    }

    std::uint32_t id() const { return id_; }

private:
    std::weak_ptr<detail::NotifierBase> notifier_;
    std::uint32_t id_ = 0;
};

template <MachineEvent E>
class Notifier final : public detail::NotifierBase,
                       public std::enable_shared_from_this<Notifier<E>> {
    struct PrivateTag {};

public:
    struct Entry {
        std::shared_ptr<Subscriber<E>> subscriber;
        std::uint32_t id;
        std::uint32_t tag;
    };
    using Entries = std::vector<Entry>;

    static std::shared_ptr<Notifier> create() { return std::make_shared<Notifier>(PrivateTag{}); }

    explicit Notifier(PrivateTag) {}
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The last reference is gone: every subscriber still listed receives Closed.
    ~Notifier() override { clear(); }

    // Appends an entry with a fresh id; the entry holds the subscriber alive.
    Subscription subscribe(std::shared_ptr<Subscriber<E>> subscriber, std::uint32_t tag) {
        const std::uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        {
            std::unique_lock lock(mutex_);
            auto entries = std::make_shared<Entries>();
            if (list_) {
                entries->reserve(list_->size() + 1);
                *entries = *list_;
            }
            entries->push_back(Entry{std::move(subscriber), id, tag});
            list_ = std::move(entries);
        }
        return Subscription(this->weak_from_this(), id);
    }

    // Delivers the event to every subscriber, in subscription order, on this thread.
    // Entries added meanwhile see the next event; entries removed meanwhile still see
    // this one. The notifier stays alive until the delivery is over, even when a
    // subscriber drops its last owner.
    void notify(const E& event) {
        const std::shared_ptr<Notifier> keep_alive = this->weak_from_this().lock();
        const std::shared_ptr<const Entries> entries = snapshot();
        if (!entries) return;
        for (const Entry& entry : *entries) entry.subscriber->notify(event, entry.tag);
    }

    // Removes every entry, then delivers Closed to each removed subscriber with its tag.
    void clear() {
        std::shared_ptr<const Entries> old;
        {
            std::unique_lock lock(mutex_);
            old = std::move(list_);
            list_.reset();
        }
        if (!old) return;
        const E closed = make_event<E>(EventKind::Closed);
        for (const Entry& entry : *old) entry.subscriber->notify(closed, entry.tag);
    }

    std::size_t subscriber_count() const {
        const std::shared_ptr<const Entries> entries = snapshot();
        return entries ? entries->size() : 0;
    }

private:
    std::shared_ptr<const Entries> snapshot() const {
        std::shared_lock lock(mutex_);
        return list_;
    }

    bool remove(std::uint32_t id) override {
        std::shared_ptr<const Entries> old;  // released after the lock
        std::unique_lock lock(mutex_);
        if (!list_) return false;
        auto entries = std::make_shared<Entries>();
        entries->reserve(list_->size());
        for (const Entry& entry : *list_) {
            if (entry.id != id) entries->push_back(entry);
        }
        if (entries->size() == list_->size()) return false;
        old = std::move(list_);
        if (entries->empty()) {
            list_.reset();
        } else {
            list_ = std::move(entries);
        }
        lock.unlock();
        return true;
    }

    mutable platform::SharedMutex mutex_;
    std::shared_ptr<const Entries> list_;  // null: no subscribers
    std::atomic<std::uint32_t> next_id_{1};
};

namespace detail {
template <MachineEvent E>
class CallbackSubscriber final : public Subscriber<E> {
public:
    explicit CallbackSubscriber(std::function<void(const E&, std::uint32_t)> callback)
        : callback_(std::move(callback)) {}
    void notify(const E& event, std::uint32_t tag) override { callback_(event, tag); }

private:
    std::function<void(const E&, std::uint32_t)> callback_;
};
}  // namespace detail

// Subscribes a callable taking (event, tag) with tag 0. See the note at the top of this
// file on what the callable may capture.
template <MachineEvent E, typename F>
Subscription subscribe_fn(Notifier<E>& notifier, F&& callback) {
    return notifier.subscribe(std::make_shared<detail::CallbackSubscriber<E>>(
                                  std::function<void(const E&, std::uint32_t)>(std::forward<F>(callback))),
                              0);
}

}  // namespace ostbus
