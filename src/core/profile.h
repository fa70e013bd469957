// File: core/profile.h
//
// Profiling counters: one process-wide table that adds up, per span name, how
// often a timed operation ran and how many nanoseconds it took in total.
// Timed spans are recorded only when the switch is on (environment
// VELKOR_PROFILE_DUMP exactly "1", read once at the first test); count events
// such as "Snapshot::lookup_node.l1_hit" are recorded with 0 nanoseconds
// whatever the switch says. The program only ever adds to the table; it
// keeps every entry until the process ends.
//
// A timed span:
//   {
//     profile::ProfileSpan span("Snapshot::lookup_node");
//     ...   // recorded when the scope ends, by return, error or unwinding
//   }
//
// Span names are texts of the program; an entry is found by the name's text.
//
// Thread safety: every function may be called from any thread. The table's
// mutex is the innermost lock of the system: it may be taken while other
// locks are held, and nothing else is locked while it is held. The switch is
// one atomic byte read without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::core::profile {

using Nanos = unsigned __int128;

struct ProfileCounter {
  uint64_t calls = 0;     // stops at 2^64 - 1
  Nanos total_nanos = 0;  // stops at 2^128 - 1

  friend bool operator==(const ProfileCounter&, const ProfileCounter&) = default;
};

// Adds one sample to `counter`, each field saturating at its maximum. This is
// the addition that record performs under the table's lock.
void add_sample(ProfileCounter& counter, Nanos nanos);

// Whether timed spans are recorded. The first call reads the environment;
// later calls return the stored answer, whatever the environment says then.
bool enabled();

// Whether a value of VELKOR_PROFILE_DUMP (nullptr when unset) turns the
// switch on: exactly "1", nothing trimmed.
bool switch_value_is_on(const char* value);

// Adds one sample of `nanos` under `name`. Does not consult the switch.
void record(std::string_view name, Nanos nanos);

// What a timed operation keeps while it runs.
struct ProfileTimer {
  std::string_view name;
  std::chrono::steady_clock::time_point start;
};

// Records the timer's name with the nanoseconds from its start to now (0 when
// the start lies after now).
void record_since(const ProfileTimer& timer);
// The same with `now` given, so the elapsed time is exact in tests.
void record_since(const ProfileTimer& timer, std::chrono::steady_clock::time_point now);

// A timed span over a scope: starts a timer when the switch is on and records
// it when destroyed, however the scope is left. `name` must outlive the span.
class ProfileSpan {
 public:
  explicit ProfileSpan(std::string_view name) {
    if (enabled()) timer_ = ProfileTimer{name, std::chrono::steady_clock::now()};
  }
  ~ProfileSpan() {
    if (timer_) record_since(*timer_);
  }
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;

 private:
  std::optional<ProfileTimer> timer_;
};

// A copy of the table. Nothing in the program reads the table; tests do.
std::map<std::string, ProfileCounter, std::less<>> TEST_snapshot();

}  // namespace velkor::core::profile
