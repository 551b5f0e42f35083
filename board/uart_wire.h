// What a UART at one rate makes of bytes that a UART at another rate sent, as pure bit work:
// no I/O, so that the board and a test can feed it anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrow::board {

// The bytes a receiver at read_at bit/s takes from n bytes sent back to back at sent_at
// bit/s, 8N1, with the line idle before and after. It samples each frame at the middle of its
// own bit times from the fall that starts it, as a UART does: rates a few per cent apart give
// the bytes sent, others garbage. A frame whose stop bit is low is still handed on, and its low
// taken for the next start bit; one low throughout is a break: one 0x00, and nothing more until
// the line rises.
std::vector<uint8_t> across_rates(const uint8_t *p, std::size_t n, uint32_t sent_at, uint32_t read_at);

}  // namespace kestrow::board
