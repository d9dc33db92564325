#include "vrk_client/root_certificates.h"

// The bundle is embedded with the assembler's .incbin, which needs no generated source and no
// build step of its own. The build may point QUORVEX_ROOT_CERTIFICATES_FILE at another bundle
// (for example one assembled from /usr/share/ca-certificates/mozilla).
#ifndef QUORVEX_ROOT_CERTIFICATES_FILE
#define QUORVEX_ROOT_CERTIFICATES_FILE "/etc/ssl/certs/ca-certificates.crt"
#endif

// The symbols are local to this object file; the section is read-only data.
__asm__(
    ".pushsection .rodata.quorvex_root_certificates, \"a\", @progbits\n"
    ".balign 16\n"
    "quorvex_root_certificates_begin:\n"
    ".incbin \"" QUORVEX_ROOT_CERTIFICATES_FILE
    "\"\n"
    "quorvex_root_certificates_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" {
extern const char quorvex_root_certificates_begin[] __attribute__((visibility("hidden")));
extern const char quorvex_root_certificates_end[] __attribute__((visibility("hidden")));
}

namespace quorvex::vrk_client {

std::string_view root_certificates() {
    return std::string_view(
        quorvex_root_certificates_begin,
        static_cast<size_t>(quorvex_root_certificates_end - quorvex_root_certificates_begin));
}

}  // namespace quorvex::vrk_client
