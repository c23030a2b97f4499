# The test programs of the Windows build, run under wine on Linux. Those whose
# cases run OpenSSL or Python (HOST_SHELL) run them on the Linux side.
qr_add_gtest(platform_tests platform/TextTest.cpp platform/SecureBufferTest.cpp
  platform/AnsiCodePageTest.cpp platform/SettingsFolderTest.cpp
  platform/ConsoleTest.cpp platform/SecurityErrorTest.cpp
  LIBS qr_platform)
qr_add_gtest(pkcs11_tests pkcs11/ErrorsTest.cpp pkcs11/SharedResourceTest.cpp
  pkcs11/ModuleTest.cpp pkcs11/SessionTest.cpp
  LIBS qr_pkcs11)
target_compile_definitions(pkcs11_tests PRIVATE
  QR_P11MOCK_NOFL="$<TARGET_FILE:qr_p11mock_nofl>"
  QR_P11MOCK_NOWAIT="$<TARGET_FILE:qr_p11mock_nowait>")
add_dependencies(pkcs11_tests qr_p11mock_full qr_p11mock_nofl qr_p11mock_nowait)
# ---- the lower layers' programs that run OpenSSL or Python: those run on the
# Linux side (HOST_SHELL); references the Linux build takes from OpenSSL's
# libcrypto come from libgcrypt here (tests/crypto/Reference.h).
# RapidJSON (header-only) through a folder of its own: the host's /usr/include
# must not come before mingw's headers.
find_path(QR_HOST_RAPIDJSON_DIR rapidjson/reader.h REQUIRED)
set(QR_TEST_RAPIDJSON_DIR ${CMAKE_BINARY_DIR}/rapidjson-include)
if(NOT EXISTS ${QR_TEST_RAPIDJSON_DIR}/rapidjson)
  file(MAKE_DIRECTORY ${QR_TEST_RAPIDJSON_DIR})
  file(CREATE_LINK ${QR_HOST_RAPIDJSON_DIR}/rapidjson ${QR_TEST_RAPIDJSON_DIR}/rapidjson SYMBOLIC)
endif()
set(QR_TEST_GCRYPT ${QR_GCRYPT_LIBRARY} ${QR_GPG_ERROR_LIBRARY} ws2_32 advapi32)
qr_add_gtest(formats_tests
  formats/ASN1Test.cpp formats/ASN1TreeTest.cpp formats/StrUtilsTest.cpp
  formats/RDNTest.cpp formats/AlgorithmIdentifierTest.cpp
  LIBS qr_formats HOST_SHELL)
qr_add_gtest(crypto_tests crypto/CryptoProvUtilsTest.cpp crypto/CryptoProvTest.cpp
  crypto/SHA1Test.cpp crypto/SoftwareCryptoProviderTest.cpp
  crypto/KeyMaterialTest.cpp crypto/RSAPublicTest.cpp
  LIBS qr_crypto ${QR_TEST_GCRYPT} HOST_SHELL)
target_include_directories(crypto_tests PRIVATE ${QR_GCRYPT_INCLUDE_DIR})
qr_add_gtest(pem_tests formats/EncodingTest.cpp certs/PEMTest.cpp
  LIBS qr_certs)
qr_add_gtest(pem_crosscheck_tests certs/CrossCheckTest.cpp
  LIBS qr_certs LABELS slow HOST_SHELL)
qr_add_gtest(certs_tests certs/X509Test.cpp
  LIBS qr_certs HOST_SHELL)
target_include_directories(certs_tests SYSTEM PRIVATE ${QR_TEST_RAPIDJSON_DIR})
# The token crypto provider and the certificate storage on the test module.
qr_add_gtest(token_tests token/CryptoProvPKCS11Test.cpp token/TokenSigningTest.cpp
  token/PKCS11AlgorithmConverterTest.cpp certs/PKCS10Test.cpp token/CertStorageTest.cpp
  token/CertAddTest.cpp
  LIBS qr_token ${QR_TEST_GCRYPT} HOST_SHELL)
target_include_directories(token_tests PRIVATE ${QR_GCRYPT_INCLUDE_DIR})
add_dependencies(token_tests qr_p11mock_full)
# The token layer on the soft token module, a real one.
qr_add_gtest(soft_token_tests token/SoftTokenTest.cpp LIBS qr_token)
target_compile_definitions(soft_token_tests PRIVATE QR_SOFT_TOKEN="$<TARGET_FILE:qr-soft-token>")
add_dependencies(soft_token_tests qr-soft-token)

# ---- the inspection tool's tests, once the tool is built for Windows. They
# run the tool from the Linux side's shell, as on Linux; there a wrapper
# starts quorvel-riza-tool.exe under wine.
if(TARGET quorvel-riza-tool)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tests/quorvel-riza-tool
    CONTENT "#!/bin/sh\nexec '${QR_WINE}' '$<TARGET_FILE:quorvel-riza-tool>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  foreach(tool_test IN ITEMS
      "formats_tool_tests formats/FormatsToolTest.cpp"
      "cert_tool_tests certs/CertToolTest.cpp"
      "pem_tool_tests tools/PemToolTest.cpp")
    separate_arguments(tool_test)
    list(GET tool_test 0 name)
    list(GET tool_test 1 source)
    qr_add_gtest(${name} ${source} LIBS qr_certs LABELS slow HOST_SHELL)
    target_include_directories(${name} SYSTEM PRIVATE ${QR_TEST_RAPIDJSON_DIR})
    add_dependencies(${name} quorvel-riza-tool)
  endforeach()
endif()
