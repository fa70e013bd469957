// File: storage/memtable/edge_type_name.h
//
// EdgeTypeName: the type name of an edge key, one pointer wide. The text
// lives in one immutable, reference-counted buffer that every key made from
// the same EdgeTypeName shares, so millions of edge keys of one type hold
// one copy of the name instead of one each (the memtable keeps a key per
// entry).
//
//   EdgeTypeName knows("KNOWS");
//   MemKey a = MemKey::edge(knows, src, dst);   // shares knows' buffer
//   if (a.edge_type == "KNOWS") ...             // compares as text
//
// It converts to `const std::string&` and to `std::string_view`, and
// compares with itself, strings, string views and C strings by the text's
// bytes, unsigned (the order of std::string). The default value is the
// empty name. Two names with equal text compare equal whether or not they
// share a buffer.
//
// Thread safety: a plain value. The buffer is never written after it is
// made; its count is atomic, so copies may be made and dropped on any
// thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::storage {

class EdgeTypeName {
 public:
  EdgeTypeName() = default;
  // Implicit, so a string goes wherever a name is wanted (MemKey::edge).
  EdgeTypeName(std::string text) : rep_(text.empty() ? nullptr : new Rep{{1}, std::move(text)}) {}  // NOLINT
  EdgeTypeName(std::string_view text) : EdgeTypeName(std::string(text)) {}                           // NOLINT
  EdgeTypeName(const char* text) : EdgeTypeName(std::string(text)) {}                                // NOLINT

  EdgeTypeName(const EdgeTypeName& other) : rep_(other.rep_) {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  EdgeTypeName(EdgeTypeName&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  EdgeTypeName& operator=(EdgeTypeName other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  friend void swap(EdgeTypeName& a, EdgeTypeName& b) noexcept { std::swap(a.rep_, b.rep_); }
  ~EdgeTypeName() {
    if (rep_ != nullptr && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  }

  const std::string& str() const { return rep_ != nullptr ? rep_->text : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT: a name reads as its text
  operator std::string_view() const { return str(); }    // NOLINT
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  bool empty() const { return rep_ == nullptr; }
  // True when both share one buffer (then their texts are equal).
  bool shares_text_with(const EdgeTypeName& other) const { return rep_ == other.rep_; }

  friend bool operator==(const EdgeTypeName& a, const EdgeTypeName& b) {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const EdgeTypeName& a, const EdgeTypeName& b) {
    if (a.rep_ == b.rep_) return std::strong_ordering::equal;
    return order(a.view(), b.view());
  }
  // Exact overloads for each text type, so that no comparison has to choose
  // between converting the name and converting the text.
  friend bool operator==(const EdgeTypeName& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const EdgeTypeName& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const EdgeTypeName& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const EdgeTypeName& a, std::string_view b) { return order(a.view(), b); }
  friend std::strong_ordering operator<=>(const EdgeTypeName& a, const std::string& b) { return order(a.view(), b); }
  friend std::strong_ordering operator<=>(const EdgeTypeName& a, const char* b) { return order(a.view(), b); }

  // Joins with text as a std::string would.
  friend std::string operator+(std::string a, const EdgeTypeName& b) { return a.append(b.str()); }
  friend std::string operator+(const char* a, const EdgeTypeName& b) { return std::string(a).append(b.str()); }
  friend std::string operator+(const EdgeTypeName& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(const EdgeTypeName& a, const char* b) { return std::string(a.str()).append(b); }
  friend std::ostream& operator<<(std::ostream& out, const EdgeTypeName& name) { return out << name.str(); }

 private:
  struct Rep;

 public:
  // Gives back the shares of many names at once: a run of names sharing
  // one buffer costs one atomic subtraction when the run ends, not one
  // each. Threads that free millions of keys of one type at the same time
  // would otherwise all wait on that buffer's count.
  class Drops {
   public:
    Drops() = default;
    Drops(const Drops&) = delete;
    Drops& operator=(const Drops&) = delete;
    ~Drops() { settle(); }

    // `name` is left empty; its share is given back with its run's.
    void drop(EdgeTypeName&& name) {
      Rep* rep = std::exchange(name.rep_, nullptr);
      if (rep == nullptr) return;
      if (rep != held_) {
        settle();
        held_ = rep;
      }
      ++count_;  // below the buffer's count, which holds this share too
    }

   private:
    void settle() {
      if (held_ != nullptr && held_->refs.fetch_sub(count_, std::memory_order_acq_rel) == count_) delete held_;
      held_ = nullptr;
      count_ = 0;
    }
    Rep* held_ = nullptr;
    uint32_t count_ = 0;
  };

  // The other way round: hands out copies of one name, taking their shares
  // a block at a time, so a loader making millions of keys of one type
  // pays one atomic addition per block instead of one per key. The shares
  // not handed out are given back when it goes.
  class Copies {
   public:
    explicit Copies(const EdgeTypeName& name) : rep_(name.rep_) {}
    Copies(const Copies&) = delete;
    Copies& operator=(const Copies&) = delete;
    ~Copies() {
      if (rep_ != nullptr && left_ != 0 && rep_->refs.fetch_sub(left_, std::memory_order_acq_rel) == left_) {
        delete rep_;
      }
    }

    EdgeTypeName take() {
      EdgeTypeName out;
      if (rep_ == nullptr) return out;
      if (left_ == 0) {
        rep_->refs.fetch_add(kBlock, std::memory_order_relaxed);
        left_ = kBlock;
      }
      --left_;
      out.rep_ = rep_;
      return out;
    }

   private:
    static constexpr uint32_t kBlock = 4096;
    Rep* rep_;  // the name given outlives this, so its count stays above left_
    uint32_t left_ = 0;
  };

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    const std::string text;
  };

  std::string_view view() const { return str(); }
  // char_traits<char>::compare orders bytes as unsigned char.
  static std::strong_ordering order(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c == 0 ? std::strong_ordering::equal : c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  static const std::string& empty_text() {
    static const std::string kEmpty;
    return kEmpty;
  }

  Rep* rep_ = nullptr;  // null: the empty name
};

}  // namespace velkor::storage
