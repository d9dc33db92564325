# The root certificates that vrk_client compiles in (root_certificates.cpp embeds a PEM bundle
# with the assembler's .incbin). Include this file from vrk_client/CMakeLists.txt, after the
# module is defined.
#
# The bundle is the Mozilla set of the ca-certificates package, concatenated in a stable order
# into the build tree; without that directory the package's combined file is used. Either way the
# object is rebuilt when the bundle changes.
set(QUORVEX_MOZILLA_ROOTS_DIR /usr/share/ca-certificates/mozilla)
file(GLOB quorvex_mozilla_roots CONFIGURE_DEPENDS ${QUORVEX_MOZILLA_ROOTS_DIR}/*.crt)
if(quorvex_mozilla_roots)
  list(SORT quorvex_mozilla_roots)
  set(quorvex_roots_content "")
  foreach(certificate ${quorvex_mozilla_roots})
    file(READ ${certificate} pem)
    string(APPEND quorvex_roots_content "${pem}\n")
  endforeach()
  set(quorvex_roots_bundle ${CMAKE_CURRENT_BINARY_DIR}/mozilla-roots.pem)
  # Written at generation time, and only when its content changed.
  file(GENERATE OUTPUT ${quorvex_roots_bundle} CONTENT "${quorvex_roots_content}")
else()
  set(quorvex_roots_bundle /etc/ssl/certs/ca-certificates.crt)
  if(NOT EXISTS ${quorvex_roots_bundle})
    message(FATAL_ERROR "No root certificates found: install the ca-certificates package")
  endif()
endif()

set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/root_certificates.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUORVEX_ROOT_CERTIFICATES_FILE=\"${quorvex_roots_bundle}\""
  OBJECT_DEPENDS ${quorvex_roots_bundle})
