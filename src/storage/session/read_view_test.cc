/*
 * Checks the lookup rule of ReadView::find on one view whose memtable and staged overlay disagree
 * about two keys, then again with the overlay taken away.
 */
#include "storage/session/read_view.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

TEST(ReadViewTest, HigherLsnWinsAndTheOverlayWinsTies) {
  core::NodeId a, b, c;
  a = core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>("aaaaaaaaaaaaaaaa"));
  b = core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>("bbbbbbbbbbbbbbbb"));
  c = core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>("cccccccccccccccc"));
  Memtable committed;
  (void)committed.insert(MemKey::node(a), 5, MemValue::put(make_record_bytes("committed")));
  (void)committed.insert(MemKey::node(b), 9, MemValue::put(make_record_bytes("committed")));
  // Against LSN 5 for a and 9 for b in the memtable, the overlay ties on a and is older on b (7),
  // so preferring either side outright would fail one of the checks; c is in the overlay alone.
  auto overlay = std::make_shared<MemMap>();
  (void)overlay->insert(MemKey::node(a), MemEntry{MemValue::tombstone(), 5});
  (void)overlay->insert(MemKey::node(b), MemEntry{MemValue::tombstone(), 7});
  (void)overlay->insert(MemKey::node(c), MemEntry{MemValue::put(make_record_bytes("staged")), 8});
  ReadView view;
  view.memtable = committed.view();
  view.staged_overlay = overlay;
  EXPECT_TRUE(view.find(MemKey::node(a))->value.is_tombstone());  // equal LSNs: the overlay's
  EXPECT_EQ(view.find(MemKey::node(b))->value.record(), "committed");  // higher LSN
  EXPECT_EQ(view.find(MemKey::node(c))->value.record(), "staged");
  view.staged_overlay = nullptr;
  EXPECT_EQ(view.find(MemKey::node(c)), nullptr);
}

}  // namespace
}  // namespace velkor::storage
