# The test programs of the Windows build, run under wine on Linux: every
# program whose cases need no program of the Linux side; those whose cases run
# OpenSSL or Python (HOST_SHELL) run them on the Linux side; and those whose
# servers and tools run on the Linux side, started around the wine program.
qr_add_gtest(platform_tests platform/TextTest.cpp platform/SecureBufferTest.cpp
  platform/AnsiCodePageTest.cpp platform/SettingsFolderTest.cpp
  platform/ConsoleTest.cpp platform/SecurityErrorTest.cpp platform/DiagnosticLogTest.cpp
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
set(QR_TEST_GCRYPT ${QR_GCRYPT_LIBRARY} ${QR_GPG_ERROR_LIBRARY} ws2_32 advapi32)
qr_add_gtest(formats_tests
  formats/ASN1Test.cpp formats/ASN1TreeTest.cpp formats/StrUtilsTest.cpp
  formats/RDNTest.cpp formats/AlgorithmIdentifierTest.cpp
  LIBS qr_formats HOST_SHELL)
qr_add_gtest(crypto_tests crypto/CryptoProvUtilsTest.cpp crypto/CryptoProvTest.cpp
  crypto/SHA1Test.cpp crypto/SHA256Test.cpp crypto/SoftwareCryptoProviderTest.cpp
  crypto/KeyMaterialTest.cpp crypto/RSAPublicTest.cpp
  LIBS qr_crypto ${QR_TEST_GCRYPT} HOST_SHELL)
target_include_directories(crypto_tests PRIVATE ${QR_GCRYPT_INCLUDE_DIR})
qr_add_gtest(pem_tests formats/EncodingTest.cpp certs/PEMTest.cpp
  LIBS qr_certs)
qr_add_gtest(pem_crosscheck_tests certs/CrossCheckTest.cpp
  LIBS qr_certs LABELS slow HOST_SHELL)
qr_add_gtest(certs_tests certs/X509Test.cpp
  LIBS qr_certs HOST_SHELL)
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
# The agent's layer: its link, settings, messages and token procedures on the
# test module.
qr_add_gtest(app_tests app/LinkTextTest.cpp app/LaunchLinkTest.cpp app/RAMessagesTest.cpp
  app/TokenProcedureTest.cpp app/TokenProceduresMockTest.cpp
  LIBS qr_app qr_scripted_frontend HOST_SHELL)
add_dependencies(app_tests qr_p11mock_full)
# The WinHTTP client against servers that run on the Linux side, started by a
# driver around the wine program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(winhttp_tests app/WinHttpTest.cpp)
target_include_directories(winhttp_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${RAPIDJSON_INCLUDE_DIR})
target_link_libraries(winhttp_tests PRIVATE qr_app crypt32 GTest::gtest GTest::gtest_main)
set_target_properties(winhttp_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME winhttp_tests COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_SOURCE_DIR}/app/with_http_servers.py ${QR_WINE} $<TARGET_FILE:winhttp_tests>
  --gtest_brief=1)
set_tests_properties(winhttp_tests PROPERTIES LABELS slow TIMEOUT 300)
# The tests' way to make Windows programs trust their test CA.
add_executable(qr-test-root-store support/RootStoreTool.cpp)
target_include_directories(qr-test-root-store PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qr-test-root-store PRIVATE crypt32)
set_target_properties(qr-test-root-store PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# The agent's flows under wine, driven by the Linux build of the flow tests,
# which runs the RA, OpenSSL and pkcs11-tool on the Linux side. ./run
# windows-test builds that program in QR_HOST_BUILD_DIR first.
set(QR_HOST_BUILD_DIR "" CACHE PATH
  "A Linux build tree holding tests/agent_flow_wine_tests and bin/qr-soft-token.so")
if(QR_HOST_BUILD_DIR)
  add_test(NAME agent_flow COMMAND ${QR_HOST_BUILD_DIR}/tests/agent_flow_wine_tests --gtest_brief=1)
  set_tests_properties(agent_flow PROPERTIES LABELS slow TIMEOUT 1800 RESOURCE_LOCK wine_settings
    ENVIRONMENT
    "QR_WINE=${QR_WINE};QR_WINE_AGENT=$<TARGET_FILE:quorvel-riza>;QR_WINE_TOOL=$<TARGET_FILE:quorvel-riza-tool>;QR_AGENT_FLOW_MODULE=$<TARGET_FILE:qr-soft-token>;QR_SOFT_TOKEN_SO=${QR_HOST_BUILD_DIR}/bin/qr-soft-token.so;QR_WINE_ROOT_STORE=$<TARGET_FILE:qr-test-root-store>")
endif()
# The Win32 windows: they need an X server for wine (./run windows-test
# starts one), and no other test's windows on it meanwhile.
qr_add_gtest(ui_win32_tests ui/Win32FormsTest.cpp LIBS qr_ui qr_ui_win32 qr_ui_win32_program
  LABELS display)
set_tests_properties(ui_win32_tests PROPERTIES RESOURCE_LOCK x_display)
# One GENERATE through the agent's own windows, driven with xdotool; it has
# the prefix's settings file to itself meanwhile, as the flow tests do.
add_test(NAME agent_win32_windows COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/agent_win32_windows_test.py ${QR_WINE}
  $<TARGET_FILE:quorvel-riza> $<TARGET_FILE:quorvel-riza-tool> $<TARGET_FILE:qr-soft-token>)
set_tests_properties(agent_win32_windows PROPERTIES LABELS "slow;display" TIMEOUT 300
  SKIP_RETURN_CODE 77 RESOURCE_LOCK "x_display;wine_settings")
# The console front end on a real console: wine gives the agent one when it
# runs on a terminal (a pseudo-terminal here).
add_test(NAME agent_win_console COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/agent_win_console_test.py ${QR_WINE}
  $<TARGET_FILE:quorvel-riza> $<TARGET_FILE:quorvel-riza-tool> $<TARGET_FILE:qr-soft-token>)
set_tests_properties(agent_win_console PROPERTIES LABELS slow TIMEOUT 300
  RESOURCE_LOCK wine_settings)

# ---- the inspection tool's tests, once the tool is built for Windows. They
# run the tool from the Linux side's shell, as on Linux; there a wrapper
# starts quorvel-riza-tool.exe under wine.
if(TARGET quorvel-riza-tool)
  qr_add_gtest(tool_tests tools/ToolSupportTest.cpp
    LIBS qr_tools)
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
    add_dependencies(${name} quorvel-riza-tool)
  endforeach()
endif()
