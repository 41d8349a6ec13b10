// Which instances go into which storey file: the groups, their members, and per batch of 32
// groups the full set of instances each file needs.
#pragma once
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ifcsplit/model.hpp"

namespace quarn {

inline constexpr std::uint16_t k_no_group = 0xffff;
inline constexpr std::size_t k_max_groups = 65534;
inline constexpr std::size_t k_batch_groups = 32;

// What the grouping needs to know of each type name.
enum TypeFlag : std::uint16_t {
  k_type_spatial = 1,
  k_type_walk_stop = 2,
  k_type_relation = 4,  // name begins with "IFCREL"
  k_type_styled_item = 8,
  k_type_opening = 16,
  k_type_storey = 32,
  k_type_voids = 64,      // IFCRELVOIDSELEMENT
  k_type_contained = 128, // IFCRELCONTAINEDINSPATIALSTRUCTURE
  k_type_aggregates = 256,  // IFCRELAGGREGATES or IFCRELNESTS
  k_type_material_rel = 512,  // IFCRELASSOCIATESMATERIAL
  k_type_material_rep = 1024, // IFCMATERIALDEFINITIONREPRESENTATION
  k_type_space_boundary = 2048,  // IFCRELSPACEBOUNDARY and its 1st and 2nd level kinds
};

using EntityLists = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

struct IfcGrouping {
  std::vector<std::uint32_t> relations;
  std::vector<std::uint32_t> styled_items;
  std::vector<std::uint32_t> material_relations;        // also in `relations`
  std::vector<std::uint32_t> material_representations;  // a material's styled representations
  EntityLists openings_of;
  EntityLists contents_of;
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  EntityLists children_of;
  std::vector<std::uint32_t> groups;     // group roots; position = group number
  std::vector<std::uint16_t> storey_of;  // per entity: group number or k_no_group
  std::vector<std::uint16_t> type_flags;  // per type index: TypeFlag bits
};

bool is_spatial_type(std::string_view name);
bool is_walk_stop_type(std::string_view name);

IfcGrouping group_storeys(const IfcModel& model);

inline bool entity_has(const IfcModel& m, const IfcGrouping& g, std::uint32_t entity, std::uint16_t flag) {
  return (g.type_flags[m.entities[entity].type] & flag) != 0;
}

// Elements assigned to each group: members that are neither the root, spatial, nor openings.
std::vector<std::uint32_t> element_counts(const IfcModel& model, const IfcGrouping& grouping);

std::size_t batch_count(const IfcGrouping& grouping);

// Mask words of batch `batch`: bit k of an entity's word marks it for group 32 * batch + k.
std::vector<std::uint32_t> batch_masks(const IfcModel& model, const IfcGrouping& grouping, std::size_t batch);
// The same into `masks`, whose memory is reused from batch to batch.
void batch_masks(const IfcModel& model, const IfcGrouping& grouping, std::size_t batch,
                 std::vector<std::uint32_t>& masks);

// Gives `bits` to everything the entities on `stack` reach through references, never entering a
// grouped or spatial instance or a space boundary, and leaves the stack empty. Each popped entity
// passes on the bits of `bits` that it holds itself, so one call serves one bit or a whole batch.
void mark_reachable(const IfcModel& model, const IfcGrouping& grouping, std::vector<std::uint32_t>& masks,
                    std::uint32_t bits, std::vector<std::uint32_t>& stack);

// Whether instance `number` is grouped, spatial or a space boundary and lacks `bit`: such
// references are cut from relationships written to that group's file.
bool is_foreign_ref(const IfcModel& model, const IfcGrouping& grouping, const std::vector<std::uint32_t>& masks,
                    std::uint32_t bit, std::uint64_t number);

}  // namespace quarn
