/*
 * Drains pending bytes into the terminal until the queue empties or the terminal takes nothing
 * more, keeping the remainder for later.
 */
#include "sim/output_queue.h"

namespace tyrn::sim {

std::expected<void, std::string> OutputQueue::flush_to(PtyDevice& pty) {
  while (!empty()) {
    auto count = pty.write_some(core::ByteView(pending_).subspan(written_));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    written_ += *count;
  }
  // Reclaims the buffer only once everything is written; a partial flush keeps written_ as the
  // offset to resume from.
  if (empty()) {
    pending_.clear();
    written_ = 0;
  }
  return {};
}

}  // namespace tyrn::sim
