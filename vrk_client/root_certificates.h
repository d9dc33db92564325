#pragma once

#include <string_view>

namespace quorvex::vrk_client {

// The root certificate authorities of the public web (the Mozilla set shipped by the
// ca-certificates package), as concatenated PEM text. The bundle is copied into the library
// when it is built, so the certificates a profiled program trusts for the report service do not
// depend on the certificate store of the machine it runs on.
std::string_view root_certificates();

}  // namespace quorvex::vrk_client
