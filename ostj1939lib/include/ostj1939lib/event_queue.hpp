#pragma once
// A first-in-first-out queue with any number of senders and one receiver. Senders never
// block. A queue made with a bound drops what is sent while it is full; the receiver
// then finds, at the place of the gap, one item that tells how many were lost. The receiver learns of the queue's end once every sender is
// gone and the queue is empty; a send after the receiver has gone is dropped and
// reported as false, never as an error of the sender. A receiving thread that waits
// without a time limit can also be stopped from outside, by the queue's stopper.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// The item that stands for `lost` dropped items.
template <typename T>
using LossItem = T (*)(std::uint64_t lost);
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t bound, LossItem<T> loss_item);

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
    // No bound when 0. Items dropped since the last one queued: their loss item goes
    // in before the next item, or is taken once the queue has run empty.
    std::size_t bound = 0;
    LossItem<T> loss_item = nullptr;
    std::uint64_t lost = 0;

    void queue_loss() {
        if (lost == 0) return;
        items.push_back(loss_item(lost));
        lost = 0;
    }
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

    // False when the receiver has gone or the queue is full; the item is then dropped
    // (counted in the second case).
    bool send(T item) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            // The loss item of an earlier gap may go one past the bound.
            if (state_->bound != 0 && state_->items.size() >= state_->bound) {
                ++state_->lost;
                return false;
            }
            state_->queue_loss();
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
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t, LossItem<T>);
};

// Refused: the next item was not taken (see receive_if).
enum class ReceiveStatus { Item, TimedOut, Ended, Refused };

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

    // As receive_until (without a deadline: as receive), but the next item is taken only
    // when `accept` agrees; otherwise it stays at the head and Refused is answered.
    template <typename Accept>
    Received receive_if(std::optional<Instant> deadline, Accept&& accept) {
        std::unique_lock lock(state_->mutex);
        while (waits()) {
            if (!deadline) {
                state_->ready.wait(lock);
                continue;
            }
            const auto left = *deadline - monotonic_now();
            if (left <= Instant::zero()) return {ReceiveStatus::TimedOut, std::nullopt};
            state_->ready.wait_for(lock, left);
        }
        if (!state_->stopped && state_->items.empty()) state_->queue_loss();
        if (!state_->stopped && !state_->items.empty() && !accept(std::as_const(state_->items.front()))) {
            return {ReceiveStatus::Refused, std::nullopt};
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

    // How many items were dropped since the last loss item went in: a bounded queue that
    // is full and not read counts up every item sent to it.
    std::uint64_t dropped_since_last_loss() const {
        std::lock_guard lock(state_->mutex);
        return state_->lost;
    }

    // True once every sender is gone (items may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}

    // Nothing to take yet and the queue goes on; the lock is held.
    bool waits() const {
        return state_->items.empty() && state_->lost == 0 && state_->senders != 0 && !state_->stopped;
    }

    Received take(std::unique_lock<std::mutex>&) {
        if (state_->stopped) return {ReceiveStatus::Ended, std::nullopt};
        if (state_->items.empty()) state_->queue_loss();  // no item came after the gap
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
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t, LossItem<T>);
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<queue_detail::State<T>>();
    QueueSender<T> sender(state);
    return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

// A queue that holds `bound` items at most (more than 0).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t bound, LossItem<T> loss_item) {
    auto state = std::make_shared<queue_detail::State<T>>();
    state->bound = bound;
    state->loss_item = loss_item;
    QueueSender<T> sender(state);
    return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

using CommandSender = QueueSender<TxCommand>;
using CommandReceiver = QueueReceiver<TxCommand>;
using EventSender = QueueSender<ChannelEvent>;
using EventReceiver = QueueReceiver<ChannelEvent>;

}  // namespace ostj1939lib
