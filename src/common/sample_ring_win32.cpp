#include <windows.h>

#include "common/sample_ring.h"

namespace delvanook::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
  auto* address = const_cast<std::atomic<std::uint32_t>*>(&word);
  // Returns on a wake-up, a changed value or spuriously; only a changed value ends the wait.
  while (word.load(std::memory_order_acquire) == seen) WaitOnAddress(address, &seen, sizeof seen, INFINITE);
}

void wake_all_on_address(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressAll(&word); }

}  // namespace delvanook::detail
