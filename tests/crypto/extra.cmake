# Independent implementations the primitives are compared with: libsodium's
# BLAKE2b, libargon2 and OpenSSL's PBKDF2 and HKDF. Test-only; the product
# never links them. They are not part of the Windows build, whose test
# program runs the known-answer tests only.
if(NOT STROVO_WINDOWS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(STROVO_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(STROVO_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(test_crypto PRIVATE PkgConfig::STROVO_SODIUM PkgConfig::STROVO_ARGON2 OpenSSL::Crypto)
  target_compile_definitions(test_crypto PRIVATE STROVO_CROSSCHECK=1)
endif()
