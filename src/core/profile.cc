#include "core/profile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace velkor::core::profile {
namespace {

// Texts are hashed and compared by content, so a lookup by string_view
// allocates nothing; only a new name's first record copies it.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, ProfileCounter, NameHash, std::equal_to<>> counters;  // guarded by mutex
};

Table& table() {
  static Table instance;  // created at first use, lives until the process ends
  return instance;
}

enum SwitchState : uint8_t { kUnread = 0, kOff = 1, kOn = 2 };
std::atomic<uint8_t> switch_state{kUnread};

}  // namespace

void add_sample(ProfileCounter& counter, Nanos nanos) {
  if (counter.calls != std::numeric_limits<uint64_t>::max()) ++counter.calls;
  const Nanos max = ~Nanos{0};
  counter.total_nanos = nanos > max - counter.total_nanos ? max : counter.total_nanos + nanos;
}

bool switch_value_is_on(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool enabled() {
  uint8_t state = switch_state.load(std::memory_order_relaxed);
  if (state == kUnread) {
    // Two threads may both get here first; they store the same answer.
    state = switch_value_is_on(std::getenv("VELKOR_PROFILE_DUMP")) ? kOn : kOff;
    switch_state.store(state, std::memory_order_relaxed);
  }
  return state == kOn;
}

void record(std::string_view name, Nanos nanos) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.counters.find(name);
  if (it == t.counters.end()) it = t.counters.emplace(std::string(name), ProfileCounter{}).first;
  add_sample(it->second, nanos);
}

void record_since(const ProfileTimer& timer, std::chrono::steady_clock::time_point now) {
  Nanos nanos = 0;
  if (now > timer.start) {
    auto elapsed = now - timer.start;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto sub_second = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    nanos = static_cast<Nanos>(seconds.count()) * 1'000'000'000u + static_cast<Nanos>(sub_second.count());
  }
  record(timer.name, nanos);
}

void record_since(const ProfileTimer& timer) {
  record_since(timer, std::chrono::steady_clock::now());
}

std::map<std::string, ProfileCounter, std::less<>> TEST_snapshot() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return {t.counters.begin(), t.counters.end()};
}

}  // namespace velkor::core::profile
