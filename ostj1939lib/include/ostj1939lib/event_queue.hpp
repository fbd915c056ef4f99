#pragma once
// An unbounded first-in-first-out queue with any number of senders and one receiver.
// Senders never block. The receiver learns of the queue's end once every sender is
// gone and the queue is empty; a send after the receiver has gone is dropped and
// reported as false, never as an error of the sender.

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
template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace queue_detail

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
    // queue is empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock).item;
    }

    // The next item, waiting until the monotonic instant `deadline` at most.
    Received receive_until(Instant deadline) {
        std::unique_lock lock(state_->mutex);
        while (state_->items.empty() && state_->senders != 0) {
            const auto left = deadline - monotonic_now();
            if (left <= Instant::zero()) return {ReceiveStatus::TimedOut, std::nullopt};
            state_->ready.wait_for(lock, left);
        }
        return take(lock);
    }

    // The next item without waiting.
    Received try_receive() {
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty() && state_->senders != 0) return {ReceiveStatus::TimedOut, std::nullopt};
        return take(lock);
    }

    // True once every sender is gone (items may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}

    Received take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return {ReceiveStatus::Ended, std::nullopt};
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
