# The test programs of the Windows build, run under wine on Linux: every
# program whose cases need no program of the Linux side.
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
qr_add_gtest(formats_tests formats/AlgorithmIdentifierTest.cpp
  LIBS qr_formats)
qr_add_gtest(crypto_tests crypto/CryptoProvUtilsTest.cpp crypto/SoftwareCryptoProviderTest.cpp
  LIBS qr_crypto)
qr_add_gtest(pem_tests formats/EncodingTest.cpp certs/PEMTest.cpp
  LIBS qr_certs)
# The token crypto provider and the certificate storage on the test module.
qr_add_gtest(token_tests token/CryptoProvPKCS11Test.cpp token/TokenSigningTest.cpp
  token/PKCS11AlgorithmConverterTest.cpp token/CertStorageTest.cpp
  LIBS qr_token)
add_dependencies(token_tests qr_p11mock_full)
# The token layer on the soft token module, a real one.
qr_add_gtest(soft_token_tests token/SoftTokenTest.cpp LIBS qr_token)
target_compile_definitions(soft_token_tests PRIVATE QR_SOFT_TOKEN="$<TARGET_FILE:qr-soft-token>")
add_dependencies(soft_token_tests qr-soft-token)
# The Win32 windows: they need an X server for wine (./run windows-test
# starts one), and no other test's windows on it meanwhile.
qr_add_gtest(ui_win32_tests ui/Win32FormsTest.cpp LIBS qr_ui_win32 qr_ui_win32_program
  LABELS display)
set_tests_properties(ui_win32_tests PROPERTIES RESOURCE_LOCK x_display)
