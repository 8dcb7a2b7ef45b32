/*
 * Mints each fresh request id as a new UUID text.
 */
#include "daemon_api/protocol/envelope.hpp"

#include "util/uuid.hpp"

namespace zorvane::daemon_api::protocol {

RequestId new_request_id() { return util::new_uuid(); }

}  // namespace zorvane::daemon_api::protocol
