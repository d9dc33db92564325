# The toolchain of the fuzz build (build/fuzz): Debian's clang 16 with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer on every object, so that the libraries the
# fuzz targets link are instrumented as well. The GCC builds never read this file.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

set(QUORVEX_FUZZ_SANITIZERS "-fsanitize=address,undefined -fno-sanitize-recover=all")
# -fsized-deallocation: GCC's default, which the code relies on (sized operator delete).
# -isystem compat: GCC 12's <expected> through the shim there (see compat/expected).
# -DASIO_HAS_CO_AWAIT=1: Asio looks for clang's coroutines only in libc++'s
# <experimental/coroutine>; with libstdc++ clang 16 has them in <coroutine>, which Asio already
# takes for its standard-library side (ASIO_HAS_STD_COROUTINE).
# -Wno-everything: the GCC builds hold the warnings; here clang would only repeat, for every
# source, one line per interpreter function that the weak-reference header names and the
# source never declares.
set(CMAKE_CXX_FLAGS_INIT "${QUORVEX_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link \
-fsized-deallocation -DASIO_HAS_CO_AWAIT=1 -isystem ${CMAKE_CURRENT_LIST_DIR}/compat -Wno-everything")
set(CMAKE_C_FLAGS_INIT "${QUORVEX_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link -Wno-everything")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O1 -gline-tables-only")
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O1 -gline-tables-only")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QUORVEX_FUZZ_SANITIZERS}")
