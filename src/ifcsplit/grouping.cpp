#include "ifcsplit/grouping.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace quarn {
namespace {

constexpr std::array<std::string_view, 16> k_spatial = {
    "IFCPROJECT",     "IFCSITE",           "IFCBUILDING", "IFCBUILDINGSTOREY", "IFCSPACE",        "IFCFACILITY",
    "IFCFACILITYPART", "IFCBRIDGE",        "IFCBRIDGEPART", "IFCROAD",         "IFCROADPART",     "IFCRAILWAY",
    "IFCRAILWAYPART", "IFCMARINEFACILITY", "IFCSPATIALZONE", "IFCEXTERNALSPATIALELEMENT"};

std::uint16_t flags_of(std::string_view name) {
  std::uint16_t f = 0;
  if (is_spatial_type(name)) f |= k_type_spatial;
  if (is_walk_stop_type(name)) f |= k_type_walk_stop;
  if (name.starts_with("IFCREL")) f |= k_type_relation;
  if (name == "IFCSTYLEDITEM") f |= k_type_styled_item;
  if (name == "IFCOPENINGELEMENT") f |= k_type_opening;
  if (name == "IFCBUILDINGSTOREY") f |= k_type_storey;
  if (name == "IFCRELVOIDSELEMENT") f |= k_type_voids;
  if (name == "IFCRELCONTAINEDINSPATIALSTRUCTURE") f |= k_type_contained;
  if (name == "IFCRELAGGREGATES" || name == "IFCRELNESTS") f |= k_type_aggregates;
  if (name == "IFCRELASSOCIATESMATERIAL") f |= k_type_material_rel;
  if (name == "IFCMATERIALDEFINITIONREPRESENTATION") f |= k_type_material_rep;
  if (name == "IFCRELSPACEBOUNDARY" || name == "IFCRELSPACEBOUNDARY1STLEVEL" || name == "IFCRELSPACEBOUNDARY2NDLEVEL")
    f |= k_type_space_boundary;
  return f;
}

const std::vector<std::uint32_t>* find_list(const EntityLists& lists, std::uint32_t key) {
  auto it = lists.find(key);
  return it == lists.end() ? nullptr : &it->second;
}

bool grouped_or_spatial(const IfcModel& m, const IfcGrouping& g, std::uint32_t t) {
  return g.storey_of[t] != k_no_group || entity_has(m, g, t, k_type_spatial);
}

// Instances that are in a file only as members of their own, never because something there
// references them. A space boundary is one: one whose space or building element the file lacks
// relates nothing there, even when another boundary names it as its parent or counterpart.
bool member_only(const IfcModel& m, const IfcGrouping& g, std::uint32_t t) {
  return grouped_or_spatial(m, g, t) || entity_has(m, g, t, k_type_space_boundary);
}

// Gives each entity of `list`, in order, the bits of `all` that it lacks and that an entity it
// references holds (only through references that have all bits of `kind`), and pushes it.
void give_where_referenced(const IfcModel& model, const std::vector<std::uint32_t>& list, std::uint32_t kind,
                           std::uint32_t all, std::vector<std::uint32_t>& masks, std::vector<std::uint32_t>& stack) {
  for (std::uint32_t e : list) {
    std::uint32_t hit = 0;
    for (std::uint32_t w : entity_refs(model, e)) {
      if ((w & kind) != kind) continue;
      if (auto t = resolve_ref(model, w)) hit |= masks[*t];
    }
    hit &= all & ~masks[e];
    if (!hit) continue;
    masks[e] |= hit;
    stack.push_back(e);
  }
}

}  // namespace

bool is_spatial_type(std::string_view name) {
  return std::find(k_spatial.begin(), k_spatial.end(), name) != k_spatial.end();
}

bool is_walk_stop_type(std::string_view name) {
  return is_spatial_type(name) && name != "IFCSPACE" && name != "IFCSPATIALZONE" &&
         name != "IFCEXTERNALSPATIALELEMENT";
}

IfcGrouping group_storeys(const IfcModel& model) {
  IfcGrouping g;
  g.type_flags.reserve(model.type_names.size());
  for (const std::string& name : model.type_names) g.type_flags.push_back(flags_of(name));

  const auto count = static_cast<std::uint32_t>(model.entities.size());
  // Containment pairs in file order: structure and a run of `contained`.
  struct Pair {
    std::uint32_t structure;
    std::size_t first, last;
  };
  std::vector<Pair> pairs;
  std::vector<std::uint32_t> contained;
  std::vector<std::uint32_t> top, nested;

  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t f = g.type_flags[model.entities[i].type];
    if (f & k_type_styled_item) {
      g.styled_items.push_back(i);
      continue;
    }
    if (f & k_type_material_rep) {
      g.material_representations.push_back(i);
      continue;
    }
    if (!(f & k_type_relation)) continue;
    g.relations.push_back(i);
    if (f & k_type_material_rel) g.material_relations.push_back(i);
    if (!(f & (k_type_voids | k_type_contained | k_type_aggregates))) continue;
    top.clear();
    nested.clear();
    for (std::uint32_t w : entity_refs(model, i)) {
      auto t = resolve_ref(model, w);
      if (!t) continue;
      ((w & k_nested_ref) ? nested : top).push_back(*t);
    }
    if (f & k_type_voids) {
      if (top.size() >= 3) g.openings_of[top[1]].push_back(top[2]);
    } else if (f & k_type_contained) {
      if (!top.empty()) {
        pairs.push_back({top.back(), contained.size(), contained.size() + nested.size()});
        contained.insert(contained.end(), nested.begin(), nested.end());
      }
    } else if (!top.empty()) {
      std::uint32_t p = top.back();
      for (std::uint32_t c : nested) g.parent_of.try_emplace(c, p);
      auto& kids = g.children_of[p];
      kids.insert(kids.end(), nested.begin(), nested.end());
    }
  }
  for (const Pair& p : pairs) {
    auto& list = g.contents_of[p.structure];
    list.insert(list.end(), contained.begin() + static_cast<std::ptrdiff_t>(p.first),
                contained.begin() + static_cast<std::ptrdiff_t>(p.last));
  }

  // Groups: storeys first, then structures that contain elements directly.
  std::unordered_set<std::uint32_t> listed;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (entity_has(model, g, i, k_type_storey)) {
      g.groups.push_back(i);
      listed.insert(i);
    }
  }
  for (const Pair& p : pairs) {
    if (entity_has(model, g, p.structure, k_type_spatial) && listed.insert(p.structure).second)
      g.groups.push_back(p.structure);
  }
  if (g.groups.size() > k_max_groups) g.groups.resize(k_max_groups);

  // Storey walk: each entity joins the first group that reaches it.
  reserve_huge(g.storey_of, count);
  g.storey_of.assign(count, k_no_group);
  std::vector<std::uint32_t> stack;
  for (std::size_t gi = 0; gi < g.groups.size(); ++gi) {
    const std::uint32_t root = g.groups[gi];
    const auto number = static_cast<std::uint16_t>(gi);
    bool root_done = false;
    stack.assign(1, root);
    while (!stack.empty()) {
      std::uint32_t x = stack.back();
      stack.pop_back();
      if (x != root) {
        if (entity_has(model, g, x, k_type_walk_stop) || g.storey_of[x] != k_no_group) continue;
      } else {
        if (root_done) continue;
        root_done = true;
      }
      if (g.storey_of[x] == k_no_group) g.storey_of[x] = number;
      for (const EntityLists* lists : {&g.contents_of, &g.children_of, &g.openings_of}) {
        if (const auto* l = find_list(*lists, x)) stack.insert(stack.end(), l->begin(), l->end());
      }
    }
  }
  return g;
}

std::vector<std::uint32_t> element_counts(const IfcModel& model, const IfcGrouping& g) {
  std::vector<std::uint32_t> counts(g.groups.size(), 0);
  for (std::uint32_t e = 0; e < g.storey_of.size(); ++e) {
    std::uint16_t s = g.storey_of[e];
    if (s == k_no_group || g.groups[s] == e) continue;
    if (entity_has(model, g, e, k_type_spatial | k_type_opening)) continue;
    ++counts[s];
  }
  return counts;
}

std::size_t batch_count(const IfcGrouping& g) { return (g.groups.size() + k_batch_groups - 1) / k_batch_groups; }

void mark_reachable(const IfcModel& model, const IfcGrouping& g, std::vector<std::uint32_t>& masks,
                    std::uint32_t bits, std::vector<std::uint32_t>& stack) {
  while (!stack.empty()) {
    std::uint32_t x = stack.back();
    stack.pop_back();
    std::uint32_t have = masks[x] & bits;
    if (!have) continue;
    for (std::uint32_t w : entity_refs(model, x)) {
      auto t = resolve_ref(model, w);
      if (!t || member_only(model, g, *t)) continue;
      std::uint32_t add = have & ~masks[*t];
      if (!add) continue;
      masks[*t] |= add;
      stack.push_back(*t);
    }
  }
}

// The bit columns of a batch never influence each other, so each step below runs for all groups
// of the batch at once while keeping, for every single bit, the order the steps are defined in.
std::vector<std::uint32_t> batch_masks(const IfcModel& model, const IfcGrouping& g, std::size_t batch) {
  std::vector<std::uint32_t> masks;
  batch_masks(model, g, batch, masks);
  return masks;
}

void batch_masks(const IfcModel& model, const IfcGrouping& g, std::size_t batch, std::vector<std::uint32_t>& masks) {
  reserve_huge(masks, model.entities.size());
  masks.assign(model.entities.size(), 0);
  const std::size_t first = batch * k_batch_groups;
  if (first >= g.groups.size()) return;
  const std::size_t last = std::min(g.groups.size(), first + k_batch_groups);
  const std::uint32_t all =
      last - first == 32 ? 0xffffffffu : ((std::uint32_t{1} << (last - first)) - 1);
  std::vector<std::uint32_t> stack;

  // Seeds: the group's members, then the structures above its root.
  for (std::uint32_t e = 0; e < g.storey_of.size(); ++e) {
    std::uint16_t s = g.storey_of[e];
    if (s == k_no_group || s < first || s >= last) continue;
    masks[e] |= std::uint32_t{1} << (s - first);
    stack.push_back(e);
  }
  std::unordered_set<std::uint32_t> met;
  for (std::size_t gi = first; gi < last; ++gi) {
    const std::uint32_t bit = std::uint32_t{1} << (gi - first);
    const std::uint32_t root = g.groups[gi];
    met.clear();
    std::uint32_t x = root;
    for (;;) {
      auto it = g.parent_of.find(x);
      if (it == g.parent_of.end()) break;
      std::uint32_t p = it->second;
      if (p == root || !met.insert(p).second) break;
      masks[p] |= bit;
      stack.push_back(p);
      x = p;
    }
  }

  // Relationships: accepted when they touch the group and name nothing foreign at top level.
  for (std::uint32_t r : g.relations) {
    std::uint32_t any = 0, lacking = 0;
    for (std::uint32_t w : entity_refs(model, r)) {
      auto t = resolve_ref(model, w);
      if (!t || !grouped_or_spatial(model, g, *t)) continue;
      any |= masks[*t];
      if (!(w & k_nested_ref)) lacking |= ~masks[*t];
    }
    std::uint32_t accepted = any & ~lacking & all;
    if (!accepted) continue;
    masks[r] |= accepted;
    stack.push_back(r);
  }
  mark_reachable(model, g, masks, all, stack);

  // Materials of what the files hold that has no group of its own, such as type objects: a
  // material relationship that lists one of them is taken with its material.
  give_where_referenced(model, g.material_relations, k_nested_ref, all, masks, stack);
  mark_reachable(model, g, masks, all, stack);

  // Styling of whatever geometry the files hold, and the styled representations of their
  // materials, which nothing references.
  give_where_referenced(model, g.styled_items, 0, all, masks, stack);
  give_where_referenced(model, g.material_representations, 0, all, masks, stack);
  mark_reachable(model, g, masks, all, stack);
}

bool is_foreign_ref(const IfcModel& model, const IfcGrouping& g, const std::vector<std::uint32_t>& masks,
                    std::uint32_t bit, std::uint64_t number) {
  auto t = resolve_number(model, number);
  return t && member_only(model, g, *t) && !(masks[*t] & bit);
}

}  // namespace quarn
