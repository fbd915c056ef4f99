/* A C application that is linked with the library (it does not load it) and ends with a
 * J1939 channel open and its address claimed in the address-claim table shared between
 * processes: the library meets the end of the process with the channel's threads still at
 * work and the table held. Exit code 0, or the step that failed. */
#include "ostj1939lib/j1939_api.hpp"

int main(void) {
    int32_t channel;
    if (j1939_configure_shared_address_table() != J1939_RC_OK) return 2;
    channel = j1939_create_channel(0, 0, 250000);
    if (channel <= 0) return 2;
    if (j1939_open_channel(channel) != J1939_RC_OK) return 3;
    if (j1939_claim_address(channel, 0x80, 0x1000000000000080ull) != J1939_RC_OK) return 4;
    return 0;
}
