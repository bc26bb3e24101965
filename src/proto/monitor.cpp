/*
 * Maps a Monitor to a JSON object with a fixed set of keys and back; both directions must name the
 * same keys, or a value is lost on the way without an error.
 */
#include "proto/monitor.h"

#include <nlohmann/json.hpp>

namespace orvane::proto {

OrderedJson ToJson(const Monitor& m) {
  // Zeros and false are written too, such as id 0 of the first monitor.
  return OrderedJson{{"id", m.ID},
                     {"name", m.Name},
                     {"gpu", m.GPU},
                     {"adapter", m.Adapter},
                     {"output", m.Output},
                     {"x", m.X},
                     {"y", m.Y},
                     {"w", m.W},
                     {"h", m.H},
                     {"scale", m.Scale},
                     {"primary", m.Primary}};
}

Result<Monitor> MonitorFromJson(const Json& j) {
  if (!j.is_object()) return Fail("monitor: want an object");
  Monitor m;
  ORV_TRY(json::Read(j, "id", m.ID));
  ORV_TRY(json::Read(j, "name", m.Name));
  ORV_TRY(json::Read(j, "gpu", m.GPU));
  ORV_TRY(json::Read(j, "adapter", m.Adapter));
  ORV_TRY(json::Read(j, "output", m.Output));
  ORV_TRY(json::Read(j, "x", m.X));
  ORV_TRY(json::Read(j, "y", m.Y));
  ORV_TRY(json::Read(j, "w", m.W));
  ORV_TRY(json::Read(j, "h", m.H));
  // Without this key Scale stays at its default of 100, not 0.
  ORV_TRY(json::Read(j, "scale", m.Scale));
  ORV_TRY(json::Read(j, "primary", m.Primary));
  return m;
}

}  // namespace orvane::proto
