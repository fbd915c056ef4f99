/* A C application of the J1939 interface: it includes the interface's header, links the
 * built library and calls every function on two channels of one simulated bus. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "ostj1939lib/j1939_api.hpp"

static int failures = 0;

/* A failed check is printed and counted but does not stop the run. Unlike assert, it keeps the
   condition under NDEBUG, which matters because most conditions are the library calls themselves. */
#define CHECK(condition)                                                          \
    do {                                                                          \
        if (!(condition)) {                                                       \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                           \
        }                                                                         \
    } while (0)

/* What the callbacks of the second channel saw. */
struct Seen {
    /* The fields are atomic because main polls them while callbacks may be writing them from
       another thread. */
    atomic_int messages;
    atomic_int last_length;
    atomic_int transmitted;
    atomic_int claimed;
};

static void on_rx(int32_t handle, void* user, J1939Header header, uint64_t timestamp, const uint8_t* data,
                  uint32_t length, uint32_t error) {
    struct Seen* seen = (struct Seen*)user;
    (void)handle;
    (void)timestamp;
    (void)data;
    if (error == 0 && header.pgn == 0xFEF1 && header.source_address == 0x80) {
        /* The length is stored before the count goes up, so once wait_for sees a message,
           last_length already belongs to one. */
        atomic_store(&seen->last_length, (int)length);
        atomic_fetch_add(&seen->messages, 1);
    }
}

static void on_tx(int32_t handle, void* user, uint32_t tx_tag, J1939Header header, uint64_t timestamp,
                  uint32_t failed) {
    struct Seen* seen = (struct Seen*)user;
    (void)handle;
    (void)header;
    (void)timestamp;
    /* Tag 9 is what main passes with its write on the second channel; its other writes pass 0 and
       are not counted. */
    if (tx_tag == 9 && failed == 0) atomic_fetch_add(&seen->transmitted, 1);
}

static void on_claim(int32_t handle, void* user, uint8_t address, uint8_t claimed) {
    struct Seen* seen = (struct Seen*)user;
    (void)handle;
    if (address == 0x81 && claimed == 1) atomic_fetch_add(&seen->claimed, 1);
}

/* Waits (reading the first channel with a time-out, at most about 5 s) until `counter`
 * is at least 1. */
static int wait_for(int32_t reader, atomic_int* counter) {
    uint8_t buffer[8];
    int round;
    /* Messages read here are discarded, so waiting also drains the reader's queue. A read that
       returns early shortens its round, and the whole wait with it. */
    for (round = 0; round < 100 && atomic_load(counter) < 1; ++round) (void)j1939_read(reader, buffer, sizeof buffer, 50);
    return atomic_load(counter) >= 1;
}

int main(void) {
    struct Seen seen;
    uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t buffer[64];
    J1939Header header;
    J1939ReadResult read;
    J1939OptionResult option;
    int32_t a, b, written, round;

    atomic_init(&seen.messages, 0);
    atomic_init(&seen.last_length, 0);
    atomic_init(&seen.transmitted, 0);
    atomic_init(&seen.claimed, 0);

    /* Only the first call may succeed; the repeat has to fail. */
    CHECK(j1939_configure_shared_address_table() == J1939_RC_OK);
    CHECK(j1939_configure_shared_address_table() == J1939_RC_FAILURE);

    a = j1939_create_channel(0, 0, 250000);
    b = j1939_create_channel(1, 0, 250000);
    /* Handles are positive, and the same return value carries the status code when creation is
       refused. */
    CHECK(a > 0);
    CHECK(b > 0);
    CHECK(j1939_create_channel(77, 0, 250000) == J1939_RC_WRONG_STATE);

    /* Options of a closed channel. */
    option = j1939_get_channel_option(a, J1939_OPTION_TX_ECHO);
    CHECK(option.status == J1939_RC_OK && option.value == 1);
    CHECK(j1939_set_channel_option(a, J1939_OPTION_TX_ECHO, 0) == J1939_RC_OK);
    CHECK(j1939_set_channel_option(a, J1939_OPTION_TP_PASSTHROUGH, 0) == J1939_RC_OK);
    /* One past J1939_OPTION_TP_T4 must be refused, so this check relies on no valid option having
       that number. */
    CHECK(j1939_set_channel_option(a, J1939_OPTION_TP_T4 + 1, 0) == J1939_RC_INVALID_ARGUMENT);
    option = j1939_get_channel_option(a, J1939_OPTION_TP_T1);
    CHECK(option.status == J1939_RC_OK && option.value == 750);

    /* The second channel reads through callbacks, the first with j1939_read. */
    CHECK(j1939_register_callbacks(b, &seen, on_rx, on_tx, on_claim) == J1939_RC_OK);
    CHECK(j1939_claim_address(a, 0x80, 0x1000000000000080ull) == J1939_RC_FAILURE); /* not open */
    read = j1939_read(a, buffer, sizeof buffer, 0);
    CHECK(read.status == J1939_RC_WRONG_STATE); /* not open */
    CHECK(j1939_open_channel(a) == J1939_RC_OK);
    CHECK(j1939_open_channel(a) == J1939_RC_FAILURE); /* already open */
    CHECK(j1939_open_channel(b) == J1939_RC_OK);
    /* Callbacks and the option below can be changed only while the channel is closed, which is why
       both were set before opening. */
    CHECK(j1939_register_callbacks(b, NULL, NULL, NULL, NULL) == J1939_RC_WRONG_STATE); /* open */
    CHECK(j1939_set_channel_option(a, J1939_OPTION_TP_PASSTHROUGH, 1) == J1939_RC_WRONG_STATE);

    /* J1939_RC_OK here means only that the claim has started. The second channel learns the
       outcome through on_claim; the first has no callbacks, so its write is retried below. */
    CHECK(j1939_claim_address(a, 0x80, 0x1000000000000080ull) == J1939_RC_OK);
    CHECK(j1939_claim_address(b, 0x81, 0x1000000000000081ull) == J1939_RC_OK);
    CHECK(wait_for(a, &seen.claimed));

    /* A long message from the first channel reaches the second channel's callback. */
    memset(&header, 0, sizeof header);
    /* Twelve bytes exceed the 8 of one CAN frame, so the message travels as a transport-protocol
       transfer, here to the global address 0xFF. The callback must still see a single message of
       length 12. */
    header.pgn = 0xFEF1;
    header.priority = 6;
    header.source_address = 0x80;
    header.destination_address = 0xFF;
    written = J1939_RC_FAILURE;
    /* Writes are refused until the address is claimed; each refused round spends up to 50 ms in a
       read before the next try. */
    for (round = 0; round < 100 && written != J1939_RC_OK; ++round) {
        written = j1939_write(a, header, data, (int32_t)sizeof data, 0);
        if (written != J1939_RC_OK) (void)j1939_read(a, buffer, sizeof buffer, 50); /* the claim is still running */
    }
    CHECK(written == J1939_RC_OK);
    CHECK(wait_for(a, &seen.messages));
    CHECK(atomic_load(&seen.last_length) == (int)sizeof data);
    CHECK(j1939_write(a, header, NULL, 3, 0) == J1939_RC_INVALID_ARGUMENT);
    CHECK(j1939_write(a, header, data, -1, 0) == J1939_RC_INVALID_ARGUMENT);

    /* A message from the second channel is read by the first. */
    header.pgn = 0xEF00;
    header.source_address = 0x81;
    header.destination_address = 0x80;
    CHECK(j1939_write(b, header, data, 3, 9) == J1939_RC_OK);
    read.status = J1939_RC_TIMEOUT;
    /* Time-outs and messages from other sources use up a round, so the wait is at most 20 x 250 ms
       = 5 s. The source alone ends the loop; the PGN is checked afterwards. */
    for (round = 0; round < 20; ++round) {
        read = j1939_read(a, buffer, sizeof buffer, 250);
        if (read.status == J1939_RC_OK && read.header.source_address == 0x81) break;
    }
    CHECK(read.status == J1939_RC_OK);
    CHECK(read.header.pgn == 0xEF00 && read.header.destination_address == 0x80 && read.length == 3);
    CHECK(memcmp(buffer, data, 3) == 0);
    /* With no waiting time, a time-out shows that the queue is empty. This has to come before
       wait_for, which would discard a leftover message. */
    read = j1939_read(a, buffer, sizeof buffer, 0);
    CHECK(read.status == J1939_RC_TIMEOUT);
    CHECK(wait_for(a, &seen.transmitted));

    CHECK(j1939_remove_address_claim(a, 0x80) == J1939_RC_OK);
    CHECK(j1939_start_log() == J1939_RC_OK);

    CHECK(j1939_close_channel(a) == J1939_RC_OK);
    CHECK(j1939_close_channel(a) == J1939_RC_OK); /* not open: nothing to do */
    CHECK(j1939_destroy_channel(a) == J1939_RC_OK);
    /* The second channel is still open here: destroying does not require closing first. From then
       on its handle must answer J1939_RC_WRONG_STATE to each call below. */
    CHECK(j1939_destroy_channel(b) == J1939_RC_OK);
    CHECK(j1939_destroy_channel(a) == J1939_RC_WRONG_STATE);
    read = j1939_read(b, buffer, sizeof buffer, 0);
    CHECK(read.status == J1939_RC_WRONG_STATE);
    CHECK(j1939_write(b, header, data, 3, 0) == J1939_RC_WRONG_STATE);
    CHECK(j1939_claim_address(b, 0x81, 1) == J1939_RC_WRONG_STATE);
    CHECK(j1939_remove_address_claim(b, 0x81) == J1939_RC_WRONG_STATE);
    CHECK(j1939_open_channel(b) == J1939_RC_WRONG_STATE);
    CHECK(j1939_close_channel(b) == J1939_RC_WRONG_STATE);
    CHECK(j1939_set_channel_option(b, J1939_OPTION_TX_ECHO, 1) == J1939_RC_WRONG_STATE);
    CHECK(j1939_get_channel_option(b, J1939_OPTION_TX_ECHO).status == J1939_RC_WRONG_STATE);
    CHECK(j1939_register_callbacks(b, NULL, NULL, NULL, NULL) == J1939_RC_WRONG_STATE);

    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    /* The count is reduced to 0 or 1 because an exit status may keep only its low 8 bits, and 256
       failures would then read as success. */
    return failures == 0 ? 0 : 1;
}
