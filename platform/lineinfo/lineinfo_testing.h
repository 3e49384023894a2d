// Test seam of the line information: the routines of an image's symbol table, for tests that
// check call traces against the executable's own symbols. Included only by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Names the routine that holds each of `count` addresses from the image's symbol table, whatever
// its unit, as written in the source (empty where no routine holds it); the names point into the
// image. `anchor_name` and `anchor_address` fix the load offset as for LineTable::Load. False
// when the image has no symbols or no such anchor.
bool NameRoutines(const std::uint8_t* image, std::size_t size, std::string_view anchor_name,
                  std::uintptr_t anchor_address, const std::uintptr_t* addresses, std::size_t count,
                  std::string_view* names);

}  // namespace platform
