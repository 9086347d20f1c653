// Records with named fields, read from strict JSON: a record is a list of fields (name,
// reader, required or not) instead of a hand-written chain of key comparisons and flags.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace tallow::sjson {

// One named member of a record: `read` reads its value from the reader into `target`.
template <class Target>
struct Field {
  std::string_view name;
  void (*read)(Reader& r, Target& target);
  bool required = false;
};

// What happens to a key that no field names.
enum class OtherKeys {
  Skip,      // passed over, also when given twice
  SkipOnce,  // passed over; given twice it is a duplicate field as well
};

// Reads the members of the object whose "{" the reader has just consumed, up to its
// "}", each with the reader of its field. A field given twice fails with "duplicate field
// `{key}`" at that key; once the object is read, the first required field (in the order
// of the list) that was not given fails with "missing field `{name}`".
template <class Target, size_t N>
void read_fields(Reader& r, Target& target, const Field<Target> (&fields)[N],
                 OtherKeys others = OtherKeys::Skip) {
  bool seen[N] = {};
  std::vector<std::string> other_keys;
  std::string_view key;
  while (r.next_key(key)) {
    size_t k = 0;
    while (k < N && key != fields[k].name) ++k;
    if (k < N) {
      if (seen[k]) r.duplicate_field(std::string(key));
      seen[k] = true;
      fields[k].read(r, target);
      continue;
    }
    if (others == OtherKeys::SkipOnce) {
      if (std::find(other_keys.begin(), other_keys.end(), key) != other_keys.end())
        r.duplicate_field(std::string(key));
      other_keys.emplace_back(key);
    }
    r.skip_value();
  }
  for (size_t k = 0; k < N; ++k)
    if (fields[k].required && !seen[k]) r.missing_field(std::string(fields[k].name));
}

}  // namespace tallow::sjson
