#pragma once
// Builds the simulated hardware of a World from its JSON configuration.

#include <string>
#include <string_view>

#include "world.hpp"

namespace ostbus_sim {

// The configuration used when OSTBUS_SIM_CONFIG is not set.
std::string_view default_config();

// Replaces interfaces and buses of `world` with those of `json`. On failure the world
// is left without interfaces and `error` tells why.
bool configure_world(World& world, std::string_view json, std::string& error);

// Fills one interface slot from its JSON object (the slot's presence and generation
// are set by the caller).
bool configure_interface(InterfaceSlot& slot, std::string_view json, std::string& error);

}  // namespace ostbus_sim
