// The transport-protocol manager: options, dispatch of received TP.CM and TP.DT frames,
// time-outs and close. The receive sessions live in tp_receive.cpp, the send sessions in
// tp_send.cpp.
#include "ostj1939lib/tp.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "tp_impl.hpp"

namespace ostj1939lib {
namespace {

constexpr std::uint32_t max_interpacket_ms = 200;
constexpr std::uint32_t max_timeout_ms = 20000;

}  // namespace

void TpManager::Impl::post(TxCommand command) {
    // Dropping is silent here, unlike in queue_frame, which logs an error when a frame has nowhere
    // to go.
    if (tx_sender) tx_sender->send(std::move(command));
}

void TpManager::Impl::queue_frame(J1939Message frame, std::uint32_t delay_ms) {
    if (!tx_sender) {
        logging::error(tp_log, "Channel event sender not set");
        return;
    }
    // The delay becomes a fixed due time at the moment of queueing: 50 ms at instant 1000 ms means
    // due at 1050 ms, however late the command is taken from the queue.
    tx_sender->send(TxSend{std::move(frame), 0u, after(now(), delay_ms)});
}

void TpManager::Impl::deliver(ChannelEvent event) {
    if (event_sender) event_sender->send(std::move(event));
}

void TpManager::Impl::set_deadline(TpSession& session, Instant deadline) {
    // Must be worked out before the old deadline is overwritten. A later deadline needs no post,
    // because handle_timeouts returns the new earliest instant when it runs at the old one.
    const bool earlier = !session.deadline || deadline < *session.deadline;
    session.deadline = deadline;
    if (earlier) schedule(deadline);
}

TpManager::TpManager() : impl_(std::make_unique<Impl>()) {}

TpManager::TpManager(std::shared_ptr<SharedDataManager> shared, std::uint32_t bus_key, std::int32_t channel_handle)
    : impl_(std::make_unique<Impl>()) {
    impl_->shared = std::move(shared);
    impl_->bus_key = bus_key;
    impl_->channel_handle = channel_handle;
}

TpManager::~TpManager() {
    // A manager dropped while open still frees its session-owner slots.
    if (impl_) impl_->close_all();
}

void TpManager::set_senders(CommandSender tx_sender, EventSender event_sender) {
    // Until this has run, handle_rts and handle_bam ignore announcements, so no receive session
    // can start.
    impl_->tx_sender.emplace(std::move(tx_sender));
    impl_->event_sender.emplace(std::move(event_sender));
}

// A refused value leaves the old setting in place. Options 2 to 8 here must stay in step with
// get_option.
J1939Status TpManager::set_option(std::uint32_t option, std::uint32_t value) {
    Impl& m = *impl_;
    const auto refuse = [](const char* text) { return ost::fail(error_code::invalid_argument, text); };
    switch (option) {
        case 2:
            if (value > max_interpacket_ms) return refuse("Invalid value for interpacket time");
            m.interpacket_ms = value;
            return {};
        case 3:
            // Checked before narrowing to eight bits, where 256 would turn into 0.
            if (value < 1 || value > 255) return refuse("Invalid value for max packets in RTS");
            m.max_packets_rts = static_cast<std::uint8_t>(value);
            return {};
        case 4:
            // Zero would make handle_rts grant an empty window. A running receive session keeps
            // the limit it copied at its start, so a new value counts from the next RTS.
            if (value < 1 || value > 255) return refuse("Invalid value for max packets in CTS");
            m.max_packets_cts = static_cast<std::uint8_t>(value);
            return {};
        case 5:
        case 6:
        case 7:
        case 8: {
            if (value > max_timeout_ms) return refuse("Invalid timeout value");
            // The order of this array is the mapping: option 5 is index 0 and sets t1_ms, option 8
            // is index 3 and sets t4_ms.
            std::uint32_t* const timeouts[] = {&m.t1_ms, &m.t2_ms, &m.t3_ms, &m.t4_ms};
            *timeouts[option - 5] = value;
            return {};
        }
        default:
            return refuse("Invalid option");
    }
}

J1939Result<std::uint32_t> TpManager::get_option(std::uint32_t option) const {
    const Impl& m = *impl_;
    switch (option) {
        case 2: return m.interpacket_ms;
        case 3: return std::uint32_t{m.max_packets_rts};
        case 4: return std::uint32_t{m.max_packets_cts};
        case 5: return m.t1_ms;
        case 6: return m.t2_ms;
        case 7: return m.t3_ms;
        case 8: return m.t4_ms;
        default: return ost::fail(error_code::invalid_argument, "Invalid option");
    }
}

J1939Status TpManager::send(J1939Message message, std::optional<std::uint32_t> tx_tag) {
    return impl_->send(std::move(message), tx_tag);
}

void TpManager::poll() { impl_->poll(); }

void TpManager::handle_frame(const J1939Message& message) {
    Impl& m = *impl_;
    const std::size_t size = message.size();
    if (message.header.pgn == pgn_tp_dt) {
        // Only a first check for a sequence number and some data; handle_dt itself insists on the
        // full eight bytes.
        if (size < 2) {
            logging::warn(tp_log, "Received TP.DT message with invalid data");
            return;
        }
        m.handle_dt(message);
        return;
    }
    // The exact size is what lets the handlers below read bytes 0 to 7 without checks of their
    // own.
    if (message.header.pgn != pgn_tp_cm || size != 8) return;
    const std::uint8_t control = (*message.data)[0];
    switch (control) {
        case tp_rts: m.handle_rts(message); break;
        case tp_cts: m.handle_cts(message); break;
        case tp_eom_ack: m.handle_eom_ack(message); break;
        case tp_bam: m.handle_bam(message); break;
        case tp_abort: m.dispatch_abort(message); break;
        default: logging::warn(tp_log, "Unknown TP.CM control byte: {}", control); break;
    }
}

// An abort names the role of the node that sends it: 0 the sender of the message (our
// receive session from it ends), 1 its receiver (our send session to it ends). Older
// nodes leave that byte 0xFF, as the older layout reserves it; then the sessions with
// that node tell: the one that exists ends, and with one each way the abort's PGN picks
// the session it is about (both when both carry that PGN).
void TpManager::Impl::dispatch_abort(const J1939Message& frame) {
    const std::uint8_t role = (*frame.data)[2];
    if (role == role_sender) {
        handle_abort(frame);
        return;
    }
    if (role == role_receiver) {
        handle_tx_abort(frame);
        return;
    }
    // The two keys mirror each other. For an abort from 0x80 to 0x25, the receive session is keyed
    // (0x80, 0x25) and our send session (0x25, 0x80).
    const auto rx = rx_sessions.find(SessionKey{frame.header.source_address, frame.header.destination_address});
    const auto tx = tx_sessions.find(SessionKey{frame.header.destination_address, frame.header.source_address});
    const bool receiving = rx != rx_sessions.end();
    const bool sending = tx != tx_sessions.end();
    if (receiving && sending) {
        // If neither session carries this PGN, both go on and are left to their own end or
        // time-out.
        const std::uint32_t pgn = tp_cm_pgn(*frame.data);
        const bool about_rx = rx->second.message.header.pgn == pgn;
        const bool about_tx = tx->second.message.header.pgn == pgn;
        if (about_rx) handle_abort(frame);
        if (about_tx) handle_tx_abort(frame);
        return;
    }
    if (receiving) handle_abort(frame);
    if (sending) handle_tx_abort(frame);
}

void TpManager::on_tx_ack(const J1939Message& message) { impl_->on_tx_ack(message); }

std::optional<Instant> TpManager::handle_timeouts() {
    Impl& m = *impl_;
    // Read once, so both directions are judged against the same instant.
    const Instant now = m.now();
    m.send_timeouts(now);
    m.receive_timeouts(now);
    // Runs after the time-outs, since an ended session may make room for a queued message, and
    // before the scan below, so that deadlines of newly started sessions are counted.
    if (!m.tx_queue.empty()) m.poll();
    std::optional<Instant> earliest;
    for (const auto* sessions : {&m.tx_sessions, &m.rx_sessions}) {
        for (const auto& [key, session] : *sessions) {
            // Sessions without a deadline are skipped; if none has one, the result is empty and
            // there is nothing to wake for.
            if (session.deadline && (!earliest || *session.deadline < *earliest)) earliest = session.deadline;
        }
    }
    return earliest;
}

void TpManager::Impl::close_all() {
    // The slots live in shared memory and are found by the session keys, so they must be released
    // before the sessions are cleared. This function itself queues no abort and delivers no event
    // for the sessions it drops. A second call finds empty maps and changes nothing.
    for (const auto& [key, session] : tx_sessions) release_owner_slot(key.src_addr, key.dest_addr);
    // An empty tx_sender also marks the manager as closed: announcements arriving later are
    // ignored.
    tx_sender.reset();
    event_sender.reset();
    tx_queue.clear();
    tx_sessions.clear();
    rx_sessions.clear();
    claimed.clear();
}

// An estimate of the work still ahead. A queued message of 20 bytes needs 3 packets and counts as
// 5 frames.
std::size_t TpManager::frames_to_send() const {
    std::size_t frames = 0;
    // Announcement, packets, and the acknowledgement or last answer of the session.
    for (const Impl::Queued& queued : impl_->tx_queue) frames += tp_total_packets(queued.message.size()) + 2;
    for (const auto& [key, session] : impl_->tx_sessions) {
        // next_packet is the number of the packet still to go out, so with 10 packets and
        // next_packet 4, 3 are sent, 7 remain and the session counts as 8.
        const std::uint32_t sent = session.next_packet - 1u;
        // The comparison keeps the unsigned subtraction from wrapping once all packets are out.
        frames += (session.total_packets() > sent ? session.total_packets() - sent : 0) + 1;
    }
    return frames;
}

void TpManager::close_all() { impl_->close_all(); }

// The flag decides who answers: with true, handle_rts sends CTS or abort for this address, with
// false it only follows the transfer. Setting an address again overwrites its flag.
void TpManager::set_claimed(std::uint8_t address, bool protector) { impl_->claimed[address] = protector; }

// New RTS frames to the address are ignored from here on, but sessions already running are not
// ended.
void TpManager::remove_claimed(std::uint8_t address) { impl_->claimed.erase(address); }

void TpManager::release_owner_slot(std::uint8_t source, std::uint8_t destination) {
    impl_->release_owner_slot(source, destination);
}

void TpManager::set_clock(std::function<Instant()> clock) {
    // Calling an empty std::function throws, so an empty clock restores the default instead.
    impl_->clock = clock ? std::move(clock) : std::function<Instant()>(monotonic_now);
}

}  // namespace ostj1939lib
