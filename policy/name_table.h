// A table from logins or computer names to a value, for counting a large table's
// leases: the names and values are kept side by side in one array, and found through a
// second array of small slots, probed in turn from the slot a name's hash picks (open
// addressing, linear probing), each holding part of the hash and where its name is. A
// lookup thus reads two places in memory instead of a chain of nodes, and adding a
// name allocates nothing beyond a long name's text while the table has room. The names
// are compared exactly: the caller lowers them first.
//
// A pointer to a value stays valid until the next insert() or erase().
// A plain value; its owner serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/large_blocks.h"

namespace vorn::policy {

template <typename Value>
class NameTable {
 public:
  std::size_t size() const { return entries_.size(); }

  // Makes room for `names` names, so that adding them moves nothing.
  void reserve(std::size_t names) {
    entries_.reserve(names);
    if (names > capacity()) rehash(slotsFor(names));
  }

  // The value of `name`, or null when the table does not hold it.
  const Value* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[slotOf(name, hashOf(name))];
    return slot.entry == noEntry ? nullptr : &entries_[slot.entry].value;
  }
  Value* find(std::string_view name) { return const_cast<Value*>(std::as_const(*this).find(name)); }

  // Asks the processor to fetch the slot where a lookup of `name` begins, so that a
  // caller going through many names can look ahead: in a large table nearly every
  // lookup waits for that slot's memory otherwise.
  void prefetch(std::string_view name) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[hashOf(name) & mask()]);
#else
    static_cast<void>(name);  // a hint only: without one the lookup waits
#endif
  }

  // The value of `name`, added as `initial` when the table does not hold the name.
  Value& insert(std::string_view name, Value initial) {
    if (entries_.size() + 1 > capacity()) rehash(slotsFor(entries_.size() + 1));
    const std::uint32_t hash = hashOf(name);
    Slot& slot = slots_[slotOf(name, hash)];
    if (slot.entry == noEntry) {
      slot = {hash, static_cast<std::uint32_t>(entries_.size())};
      entries_.push_back({std::string(name), std::move(initial)});
    }
    return entries_[slot.entry].value;
  }

  // Takes `name` out, if the table holds it.
  void erase(std::string_view name) {
    if (slots_.empty()) return;
    std::size_t hole = slotOf(name, hashOf(name));
    const std::uint32_t erased = slots_[hole].entry;
    if (erased == noEntry) return;
    // The slots after the hole move back into it when the hole lies on their way from
    // the slot their hash picks, so that every name stays reachable without markers
    // of erased slots.
    for (std::size_t next = (hole + 1) & mask(); slots_[next].entry != noEntry; next = (next + 1) & mask()) {
      const std::size_t home = slots_[next].hash & mask();
      const bool holeOnTheWay = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
      if (holeOnTheWay) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    // The last entry fills the erased one's place, so that the entries stay together.
    const std::uint32_t last = static_cast<std::uint32_t>(entries_.size() - 1);
    if (erased != last) {
      std::size_t at = slotOf(entries_[last].name, hashOf(entries_[last].name));
      slots_[at].entry = erased;
      entries_[erased] = std::move(entries_[last]);
    }
    entries_.pop_back();
  }

  // Calls `visit(name, value)` for every name held, in no order.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Entry& entry : entries_) visit(std::string_view(entry.name), entry.value);
  }

 private:
  static constexpr std::uint32_t noEntry = UINT32_MAX;
  struct Slot {
    std::uint32_t hash = 0;  // the name's, for its first slot and to pass most others
    std::uint32_t entry = noEntry;
  };
  struct Entry {
    std::string name;
    Value value;
  };

  static std::uint32_t hashOf(std::string_view name) {
    const std::uint64_t hash = std::hash<std::string_view>()(name);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }
  // At most half the slots are used, which keeps the runs of used slots short.
  std::size_t capacity() const { return slots_.size() / 2; }
  static std::size_t slotsFor(std::size_t names) {
    std::size_t slots = 16;
    while (slots / 2 < names) slots *= 2;
    return slots;
  }
  std::size_t mask() const { return slots_.size() - 1; }

  // The slot that holds `name`, or the free slot where it would go.
  std::size_t slotOf(std::string_view name, std::uint32_t hash) const {
    std::size_t at = hash & mask();
    while (slots_[at].entry != noEntry &&
           (slots_[at].hash != hash || entries_[slots_[at].entry].name != name)) {
      at = (at + 1) & mask();
    }
    return at;
  }

  void rehash(std::size_t slotCount) {
    slots_.assign(slotCount, Slot{});
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      const std::uint32_t hash = hashOf(entries_[i].name);
      std::size_t at = hash & mask();
      while (slots_[at].entry != noEntry) at = (at + 1) & mask();
      slots_[at] = {hash, i};
    }
  }

  // A large table is filled at once (a policy's load), so it takes large pages.
  std::vector<Slot, platform::LargeBlockAllocator<Slot>> slots_;  // a power of two of them, or none
  std::vector<Entry, platform::LargeBlockAllocator<Entry>> entries_;
};

}  // namespace vorn::policy
