#pragma once
// An unbounded first-in-first-out queue with any number of senders and one receiver.
// Senders never block. The receiver learns of the queue's end once every sender is
// gone and the queue is empty; a send after the receiver has gone is dropped and
// reported as false, never as an error of the sender. A receiving thread that waits
// without a time limit can also be stopped from outside, by the queue's stopper.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ostj1939lib/j1939_types.hpp"

namespace ostj1939lib {

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

namespace queue_detail {
// What the stopper needs of a queue, whatever its items.
struct StateBase {
    std::mutex mutex;
    std::condition_variable ready;
    bool stopped = false;
};

template <typename T>
struct State : StateBase {
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace queue_detail

// Ends the receiver's waiting from any thread: from the first stop on, the receiver is
// told at once that the queue has ended, whatever is still queued and however many
// senders are left. For a thread that waits on the queue without a time limit and must
// still end when its owner stops it. Copies stop the same queue; a stopper may outlive
// the queue's receiver.
class QueueStopper {
public:
    void stop() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopped = true;
        }
        state_->ready.notify_all();
    }

private:
    explicit QueueStopper(std::shared_ptr<queue_detail::StateBase> state) : state_(std::move(state)) {}

    std::shared_ptr<queue_detail::StateBase> state_;
    template <typename T>
    friend class QueueReceiver;
};

template <typename T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) { attach(); }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(const QueueSender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueSender() { detach(); }

    // False when the receiver has gone; the item is then dropped.
    bool send(T item) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return true;
    }

private:
    explicit QueueSender(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<queue_detail::State<T>> state_;
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
};

enum class ReceiveStatus { Item, TimedOut, Ended };

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    struct Received {
        ReceiveStatus status;
        std::optional<T> item;
    };

    // The next item; waits without limit. Nothing once every sender is gone and the
    // queue is empty, or once the queue's stopper was used.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !waits(); });
        return take(lock).item;
    }

    // The next item, waiting until the monotonic instant `deadline` at most.
    Received receive_until(Instant deadline) {
        std::unique_lock lock(state_->mutex);
        while (waits()) {
            const auto left = deadline - monotonic_now();
            if (left <= Instant::zero()) return {ReceiveStatus::TimedOut, std::nullopt};
            state_->ready.wait_for(lock, left);
        }
        return take(lock);
    }

    // The next item without waiting.
    Received try_receive() {
        std::unique_lock lock(state_->mutex);
        if (waits()) return {ReceiveStatus::TimedOut, std::nullopt};
        return take(lock);
    }

    // What stops this receiver's waits from another thread.
    QueueStopper stopper() const { return QueueStopper(state_); }

    // True once every sender is gone (items may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}

    // Nothing to take yet and the queue goes on; the lock is held.
    bool waits() const { return state_->items.empty() && state_->senders != 0 && !state_->stopped; }

    Received take(std::unique_lock<std::mutex>&) {
        if (state_->stopped || state_->items.empty()) return {ReceiveStatus::Ended, std::nullopt};
        Received received{ReceiveStatus::Item, std::move(state_->items.front())};
        state_->items.pop_front();
        return received;
    }

    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<queue_detail::State<T>> state_;
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<queue_detail::State<T>>();
    QueueSender<T> sender(state);
    return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

using CommandSender = QueueSender<TxCommand>;
using CommandReceiver = QueueReceiver<TxCommand>;
using EventSender = QueueSender<ChannelEvent>;
using EventReceiver = QueueReceiver<ChannelEvent>;

}  // namespace ostj1939lib
