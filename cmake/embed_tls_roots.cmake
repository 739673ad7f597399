# Writes OUT, a C++ source holding the PEM bundle IN as the built-in TLS roots.
file(READ "${IN}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(JOIN certs "\n" body)
list(LENGTH certs count)
# A bundle without a certificate would give a program that trusts nothing when the system has no
# store of its own: refuse it here rather than ship it.
if(count EQUAL 0)
  message(FATAL_ERROR "${IN} holds no PEM certificate; point WENDARO_CA_BUNDLE at a CA bundle "
    "(Debian: /etc/ssl/certs/ca-certificates.crt from the package ca-certificates)")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} (${count} certificates); do not edit.\n"
  "#include \"engine/tls_roots.hpp\"\n\n"
  "namespace wendaro {\n\n"
  "std::string_view builtin_tls_roots() {\n"
  "    static constexpr char pem[] = R\"PEM(${body}\n)PEM\";\n"
  "    return std::string_view(pem, sizeof pem - 1);\n"
  "}\n\n"
  "std::size_t builtin_tls_root_count() { return ${count}; }\n\n"
  "}  // namespace wendaro\n")
file(RENAME "${OUT}.tmp" "${OUT}")
