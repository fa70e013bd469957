/*
 * Gives column values one in-memory form, whether they come from decoded batches or from a list of
 * texts. Both constructors leave pointers into bytes that owner_ keeps alive, so at() reads either
 * kind alike. at() finds its batch through batch_of(), and texts() copies each value out through
 * at().
 */
#include "storage/sst/edges/property_stream_rows.h"

#include <algorithm>
#include <utility>

namespace velkor::storage {
namespace {

// Texts given as rows, laid out as one batch: offsets, then the bytes.
struct HeldTexts {
  std::vector<int32_t> offsets;
  std::string data;
  std::vector<uint8_t> validity;
};

}  // namespace

PropertyStreamRows::PropertyStreamRows(std::shared_ptr<const void> owner, std::vector<Batch> batches,
                                       uint64_t weight)
    : owner_(std::move(owner)), batches_(std::move(batches)), weight_(weight) {
  rows_ = batches_.empty() ? 0 : batches_.back().first_row + batches_.back().rows;
}

PropertyStreamRows::PropertyStreamRows(std::vector<std::optional<std::string>> texts) {
  auto held = std::make_shared<HeldTexts>();
  held->offsets.reserve(texts.size() + 1);
  held->offsets.push_back(0);
  // One bit per row, rounded up to whole bytes and starting as null; row 10 sets bit 2 of byte 1.
  held->validity.assign((texts.size() + 7) / 8, 0);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]) {
      held->data.append(*texts[i]);
      held->validity[i / 8] = static_cast<uint8_t>(held->validity[i / 8] | (1u << (i % 8)));
    }
    // An absent text repeats the previous offset, so only its validity bit tells it from an empty
    // text.
    held->offsets.push_back(static_cast<int32_t>(held->data.size()));
  }
  rows_ = texts.size();
  weight_ = sizeof(HeldTexts) + held->offsets.size() * sizeof(int32_t) + held->data.size() + held->validity.size();
  if (rows_ > 0) {
    // The pointers are taken once the buffers have stopped growing, since growth could move them.
    batches_.push_back(Batch{0, rows_, reinterpret_cast<const char*>(held->offsets.data()), held->data.data(),
                             held->validity.data(), 0});
  }
  owner_ = std::move(held);
}

// Needs row < rows_, which at() checks first; with no batches front() would be invalid.
const PropertyStreamRows::Batch& PropertyStreamRows::batch_of(uint64_t row) const {
  // Batches are full but the last in streams this system writes: try that
  // first, then search.
  const uint64_t width = batches_.front().rows;  // never 0: empty batches are not kept
  // With batches of 1024 rows, row 2500 guesses batch 2, which starts at row 2048.
  const uint64_t guess = row / width;
  if (guess < batches_.size()) {
    const Batch& b = batches_[guess];
    if (b.first_row <= row && row - b.first_row < b.rows) return b;
  }
  auto it = std::upper_bound(batches_.begin(), batches_.end(), row,
                             [](uint64_t r, const Batch& b) { return r < b.first_row; });
  return *(it - 1);
}

std::vector<std::optional<std::string>> PropertyStreamRows::texts() const {
  std::vector<std::optional<std::string>> out;
  out.reserve(rows_);
  for (uint64_t row = 0; row < rows_; ++row) {
    std::optional<std::string_view> value = at(row);
    out.push_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
  }
  return out;
}

}  // namespace velkor::storage
