// The typed record store: one process-wide record per type, shared with every command and task.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace quarn {

struct RecordStore {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items;
};

// Registers a record; a type is held once, so a second registration of it is ignored (false).
template <class T>
bool manage(RecordStore& store, std::shared_ptr<T> record) {
  for (auto& [type, _] : store.items)
    if (type == std::type_index(typeid(T))) return false;
  store.items.emplace_back(std::type_index(typeid(T)), std::move(record));
  return true;
}

// Looking up a record that was never registered is a broken invariant: the process ends at once.
template <class T>
T& state(const RecordStore& store) {
  for (auto& [type, ptr] : store.items)
    if (type == std::type_index(typeid(T))) return *static_cast<T*>(ptr.get());
  std::fputs("state() called before manage() for a record type\n", stderr);
  std::abort();
}

}  // namespace quarn
