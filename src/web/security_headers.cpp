#include "web/detail/security_headers.hpp"

#include "web/fixed_fields.hpp"
#include "web/settings.hpp"

namespace tovek::web {

void SecurityHeaders::put_unrouted_fields(FixedFields& fields) {
  fields.fill("X-Content-Type-Options", "nosniff", true);
}

void SecurityHeaders::put_fields(FixedFields& fields, const Settings& settings) {
  put_unrouted_fields(fields);
  fields.fill("X-Frame-Options", "SAMEORIGIN", true);
  fields.fill("Permissions-Policy", "interest-cohort=()", true);
  // Strict-Transport-Security only makes sense on an answer that came over TLS.
  if (settings.tls) fields.fill("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace tovek::web
