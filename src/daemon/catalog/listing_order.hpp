#pragma once

// The listing order shared by the daemon's catalogues: a map of entries keyed by id and a list of
// ids in first-insertion order. A file may break the pairing (ids without entries, entries
// missing from the list, an id listed twice); these helpers keep the rules in one place.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::daemon::catalog {

// Copies of the entries in listing order; ids without an entry are skipped, an id listed twice
// yields its entry twice.
template <class Map>
std::vector<typename Map::mapped_type> listed(const Map& entries, const std::vector<std::string>& order) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(order.size());
  for (const std::string& id : order) {
    if (auto it = entries.find(id); it != entries.end()) out.push_back(it->second);
  }
  return out;
}

// A copy of the entry with that id.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const Map& entries, const std::string& id) {
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

// Stores the entry under the id; a new id is appended to the order, a replaced entry keeps its
// place. Gives the replaced entry.
template <class Map>
std::optional<typename Map::mapped_type> insert_listed(Map& entries, std::vector<std::string>& order,
                                                       const std::string& id, typename Map::mapped_type entry) {
  auto it = entries.find(id);
  if (it != entries.end()) return std::exchange(it->second, std::move(entry));
  order.push_back(id);
  entries.emplace(id, std::move(entry));
  return std::nullopt;
}

// Takes the entry out and drops every occurrence of its id from the order (the others keep their
// relative order). Gives the removed entry.
template <class Map>
std::optional<typename Map::mapped_type> remove_listed(Map& entries, std::vector<std::string>& order,
                                                       const std::string& id) {
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> removed = std::move(it->second);
  entries.erase(it);
  std::erase(order, id);
  return removed;
}

// Keeps only ids with an entry (duplicates stay), then appends the entries the order missed,
// in ascending byte order.
template <class Map>
void normalize_listing(const Map& entries, std::vector<std::string>& order) {
  std::erase_if(order, [&](const std::string& id) { return !entries.contains(id); });
  std::vector<std::string> missing;
  for (const auto& [id, entry] : entries) {
    if (std::find(order.begin(), order.end(), id) == order.end()) missing.push_back(id);
  }
  // std::string compares as unsigned bytes, which is the order wanted here.
  std::sort(missing.begin(), missing.end());
  order.insert(order.end(), missing.begin(), missing.end());
}

}  // namespace zorvane::daemon::catalog
