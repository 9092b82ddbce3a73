// A machine's key: its machine type and its address on the line, two hex
// digits each ("0101": a bike at address 01). Logins and results name their
// machine by it, server links are made and found by it, and one address of a
// port serves one machine at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/machine_link/Serialdataparser.h"

inline constexpr std::size_t MACHINE_KEY_WIDTH = 4;
// The address: the key's last two hex digits.
inline constexpr std::size_t MACHINE_ADDRESS_WIDTH = 2;

// The key read as a hex number; none for a key that is not four hex digits.
inline std::optional<std::uint32_t> MachineKeyNumber(std::string_view key) {
    if (key.size() != MACHINE_KEY_WIDTH) {
        return std::nullopt;
    }
    return ReadHex(key, 0, MACHINE_KEY_WIDTH);
}

// The machine address of a key; none for a key that is not four hex digits.
inline std::optional<std::uint32_t> MachineKeyAddress(std::string_view key) {
    const std::optional<std::uint32_t> number = MachineKeyNumber(key);
    if (!number) {
        return std::nullopt;
    }
    return *number & ((1u << (4 * MACHINE_ADDRESS_WIDTH)) - 1);
}

// Two keys at one address (in either letter case); false when either is no key.
inline bool SameMachineAddress(std::string_view a, std::string_view b) {
    const std::optional<std::uint32_t> first = MachineKeyAddress(a);
    return first && first == MachineKeyAddress(b);
}

// The key a login or result frame names: its machine type (where the frame's
// protocol puts it), then its address; "" for a frame too short for both.
inline std::string FrameMachineKey(std::string_view frame, int protocolVersion) {
    const std::string_view body = FrameBody(frame);
    const std::size_t typePos = MachineTypePos(protocolVersion);
    if (body.size() < typePos + frame::kFieldWidth || body.size() < frame::kAddressPos + frame::kFieldWidth) {
        return {};
    }
    return std::string(body.substr(typePos, frame::kFieldWidth)) +
           std::string(body.substr(frame::kAddressPos, frame::kFieldWidth));
}
