/*
 * Creates fresh request identifiers from new UUIDs.
 */
#include "daemon/protocol/envelope.hpp"

#include "util/uuid.hpp"

namespace zorvane::daemon::protocol {

RequestId new_request_id() { return util::new_uuid(); }

}  // namespace zorvane::daemon::protocol
