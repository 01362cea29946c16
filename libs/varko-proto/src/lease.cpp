#include "varko/proto/lease.hpp"

namespace varko::proto {

template struct Codec<Lease>;

}  // namespace varko::proto
